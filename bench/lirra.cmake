ostrel_bench(lirra_bench SOURCES lirra_bench.cc DEPS pexo_lirra pexo_loader pexo_topdown pexo_storage pexo_ast)
target_compile_definitions(lirra_bench PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
