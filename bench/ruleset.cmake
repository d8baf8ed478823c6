# Start-up on generated rule sets of up to 100 000 rules: time and kept heap per rule, per compile stage.
# Run: ruleset_bench --benchmark_repetitions=3 --benchmark_filter='rules:100000'
ostrel_bench(ruleset_bench SOURCES ruleset_bench.cc ruleset.cc DEPS pexo_lirra pexo_storage pexo_ast pexo_util)
