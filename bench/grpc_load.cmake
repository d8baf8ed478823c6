# gRPC load on the host's servers against an empty handler on the same runtime (servers in child
# processes). Run: grpc_load_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
ostrel_bench(grpc_load_bench SOURCES grpc_load_bench.cc call_counters.cc
  DEPS ostreld_lib ostreld_builder internal_grpc internal_grpc_testproto brevane_health_proto client gRPC::grpc++)
