# The pipeline benchmark assembles its Maxwell stages with the translator tests' kit.
if(TARGET bench_pipes)
  target_link_libraries(bench_pipes PRIVATE zv_xlat_testkit)
endif()
