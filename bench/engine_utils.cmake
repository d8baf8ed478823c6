ostrel_bench(engine_utils_bench SOURCES engine_utils_bench.cc DEPS pexo_util simdjson::simdjson)
