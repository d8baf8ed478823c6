ostrel_bench(planner_bench SOURCES planner_bench.cc DEPS pexo_planner pexo_loader pexo_ast)
target_compile_definitions(planner_bench PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
