ostrel_bench(libs_bench SOURCES libs_bench.cc DEPS logger errors)
