# Is over gRPC on loopback beside empty handlers of the same runtime (servers in child processes).
# Run: authorizer_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
ostrel_bench(authorizer_bench SOURCES authorizer_bench.cc call_counters.cc
  DEPS ostreld_lib ostreld_authorizer ostreld_builder internal_runtime internal_grpc gRPC::grpc++)
