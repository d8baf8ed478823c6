ostrel_bench(topdown_bench SOURCES topdown_bench.cc DEPS pexo_topdown pexo_storage pexo_ast)
