ostrel_bench(typecheck_bench SOURCES typecheck_bench.cc DEPS pexo_ast pexo_types pexo_util)
