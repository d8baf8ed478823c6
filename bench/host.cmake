# The host's costs (the interceptor chain, the gateway) and the directory's check over gRPC and REST
# beside the references of the same stack. Run: host_bench --benchmark_repetitions=3
ostrel_bench(host_bench SOURCES host_bench.cc
  DEPS ostreld_lib ostreld_builder internal_grpc internal_grpc_testproto internal_eds brevane_directory_proto
       gRPC::grpc++ CURL::libcurl)
