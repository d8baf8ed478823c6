ostrel_bench(values_bench SOURCES values_bench.cc DEPS pexo_ast simdjson::simdjson)
