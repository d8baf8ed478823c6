# The directory at a million relations: checks on the store beside SQLite (one recursive query per
# check) and a hash-map floor, bulk loads of the same tuples, and `ostrel ds import` of them against
# an ostreld child process, then `ostrel ds export` of them beside it (BM_ExportEndToEnd). Run:
# eds_scale_bench --benchmark_repetitions=3 (EDS_SCALE_RELATIONS=100000|1000000, 10000000 with EDS_SCALE_LONG=1)
if(TARGET internal_eds AND TARGET ostreld AND TARGET ostrel)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  ostrel_bench(eds_scale_bench SOURCES eds_scale_bench.cc DEPS internal_eds PkgConfig::SQLITE3 gRPC::grpc++)
  target_compile_definitions(eds_scale_bench PRIVATE OSTRELD_BINARY="$<TARGET_FILE:ostreld>"
                                                     OSTREL_BINARY="$<TARGET_FILE:ostrel>")
  add_dependencies(eds_scale_bench ostreld ostrel)
endif()
