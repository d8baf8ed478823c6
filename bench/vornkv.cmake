# The key-value engine's benchmark, measured beside LMDB (Debian's liblmdb-dev) as the reference store.
find_library(VORNKV_BENCH_LMDB lmdb)
find_path(VORNKV_BENCH_LMDB_INCLUDE lmdb.h)
if(VORNKV_BENCH_LMDB AND VORNKV_BENCH_LMDB_INCLUDE AND TARGET vornkv)
  ostrel_bench(vornkv_bench SOURCES vornkv_bench.cc DEPS vornkv ${VORNKV_BENCH_LMDB})
  target_include_directories(vornkv_bench PRIVATE ${VORNKV_BENCH_LMDB_INCLUDE})
endif()
