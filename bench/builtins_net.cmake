ostrel_bench(builtins_net_bench SOURCES builtins_net_bench.cc DEPS pexo_topdown_builtins pexo_topdown pexo_ast pexo_topdown_builtins_jose OpenSSL::Crypto OpenSSL::SSL)
