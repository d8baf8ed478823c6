ostrel_bench(host_bench SOURCES host_bench.cc
  DEPS ostreld_lib ostreld_builder internal_grpc internal_grpc_testproto gRPC::grpc++ CURL::libcurl)
