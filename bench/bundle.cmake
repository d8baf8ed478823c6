ostrel_bench(bundle_bench SOURCES bundle_bench.cc DEPS pexo_bundle PkgConfig::LIBARCHIVE simdjson::simdjson)
