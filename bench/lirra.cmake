ostrel_bench(lirra_bench SOURCES lirra_bench.cc DEPS pexo_lirra pexo_loader pexo_topdown pexo_storage pexo_ast)
