ostrel_bench(parser_bench SOURCES parser_bench.cc DEPS pexo_ast)
