ostrel_bench(plugins_bench SOURCES plugins_bench.cc
  DEPS pexo_plugins_bundle pexo_plugins pexo_plugins_rest_testutil pexo_bundle pexo_storage PkgConfig::LIBARCHIVE)
