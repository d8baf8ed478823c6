ostrel_bench(planner_bench SOURCES planner_bench.cc DEPS pexo_planner pexo_loader pexo_ast)
