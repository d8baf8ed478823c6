# REST Is of the server program on loopback with the tinytodo workload, beside a fixed answer of the
# same HTTP server stack (servers in processes of their own).
# Run: authorizer_rest_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
find_package(nlohmann_json CONFIG REQUIRED)
ostrel_bench(authorizer_rest_bench SOURCES authorizer_rest_bench.cc
  DEPS ostreld_lib ostreld_builder gRPC::grpc++ nlohmann_json::nlohmann_json)
if(TARGET authorizer_rest_bench)
  target_compile_definitions(authorizer_rest_bench PRIVATE OSTRELD_BINARY="$<TARGET_FILE:ostreld>"
                                                           OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(authorizer_rest_bench ostreld)
endif()
