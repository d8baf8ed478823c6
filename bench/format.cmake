ostrel_bench(format_bench SOURCES format_bench.cc DEPS pexo_format)
