ostrel_bench(index_bench SOURCES index_bench.cc DEPS pexo_ast)
