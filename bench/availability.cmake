# The availability soak: ostreld with the shipped configuration under one attack at a time (or all at
# once) beside a stream of normal calls, on loopback, bounded in time (see availability_soak.cc).
# Run: availability_soak --benchmark_filter='BM_Soak/(none|slow|bodies|conns|all)'
ostrel_bench(availability_soak SOURCES availability_soak.cc
  DEPS brevane_authorizer_proto brevane_directory_proto internal_core gRPC::grpc++)
if(TARGET availability_soak)
  target_compile_definitions(availability_soak PRIVATE OSTRELD_BINARY="$<TARGET_FILE:ostreld>"
                                                       OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(availability_soak ostreld)
endif()
