# Start-up on generated rule sets of up to 100 000 rules: time and kept heap per rule, per compile stage.
# Run: ruleset_bench --benchmark_repetitions=3 --benchmark_filter='rules:100000'
ostrel_bench(ruleset_bench SOURCES ruleset_bench.cc ruleset.cc DEPS pexo_lirra pexo_storage pexo_ast pexo_util)

# The same rule sets as a bundle directory, for timing a real server's start (ruleset_server.sh):
#   bench/ruleset_server.sh build/default/ostreld/ostreld build/default/bench/ruleset_bundle 100000
# and, with HEAP_BREAKDOWN=1 in front, the bytes per rule the server keeps by structure (heap_breakdown.py).
add_executable(ruleset_bundle EXCLUDE_FROM_ALL ruleset_bundle.cc ruleset.cc)
target_compile_options(ruleset_bundle PRIVATE ${OSTREL_WARNINGS})
add_dependencies(bench_all ruleset_bundle)
