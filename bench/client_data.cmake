# The client's import and export of JSON Lines against a real ostreld on loopback, beside the raw
# JSON Lines decode and encode of the same records.
# Run: client_data_bench --benchmark_repetitions=3
if(TARGET ostrel_dsc AND TARGET ostreld)
  ostrel_bench(client_data_bench SOURCES client_data_bench.cc DEPS ostrel_dsc gRPC::grpc++ protobuf::libprotobuf)
  target_compile_definitions(client_data_bench PRIVATE OSTRELD_BINARY="$<TARGET_FILE:ostreld>")
  add_dependencies(client_data_bench ostreld)
endif()
