# The tinytodo decision workload through a running ostreld: POST /api/v2/authz/is on one keep-alive
# connection, one call at a time (the workload's data lives outside the repository: set
# OSTREL_TINYTODO_DIR, or keep it at ../shared/bench/tinytodo or ../../shared/bench/tinytodo).
# Run: tinytodo_bench --benchmark_repetitions=3
ostrel_bench(tinytodo_bench SOURCES tinytodo_bench.cc DEPS pexo_util internal_core)
add_dependencies(tinytodo_bench ostreld)
target_compile_definitions(tinytodo_bench PRIVATE OSTRELD_BINARY="$<TARGET_FILE:ostreld>"
                                                  OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
