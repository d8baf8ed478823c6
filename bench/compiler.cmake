ostrel_bench(compiler_bench SOURCES compiler_bench.cc DEPS pexo_ast pexo_metrics)
