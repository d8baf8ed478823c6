# The decision-log plug-in: Log of one decision with two mask rules beside building the event's JSON
# form alone, Log while the receiver never answers, and chunk encoding beside plain JSON arrays.
# Run: logs_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
ostrel_bench(logs_bench SOURCES logs_bench.cc
  DEPS pexo_plugins_logs pexo_plugins_rest_testutil pexo_storage)
