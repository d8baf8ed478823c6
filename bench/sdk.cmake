ostrel_bench(sdk_bench SOURCES sdk_bench.cc
  DEPS pexo_sdk pexo_lirra pexo_plugins_rest_testutil pexo_bundle pexo_storage PkgConfig::LIBARCHIVE)
