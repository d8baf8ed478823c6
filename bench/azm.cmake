# The authorization model's checker over in-memory relations.
if(TARGET internal_azm)
  ostrel_bench(azm_bench SOURCES azm_bench.cc DEPS internal_azm)
endif()
