# The directory's check: in process, over gRPC loopback, and the same server's empty handler as the
# round-trip reference. Run: eds_bench --benchmark_repetitions=3
if(TARGET internal_eds)
  ostrel_bench(eds_bench SOURCES eds_bench.cc
    DEPS internal_eds internal_grpc internal_grpc_testproto brevane_directory_proto gRPC::grpc++)
endif()
