# Bulk import through the directory's importer stream beside a raw batched put of the same keys.
if(TARGET internal_eds)
  ostrel_bench(eds_access_bench SOURCES eds_access_bench.cc DEPS internal_eds vornkv)
  target_compile_options(eds_access_bench PRIVATE -Wno-deprecated-declarations)
endif()
