# The interpolation executor benchmark assembles its Maxwell stages with the translator tests' kit.
if(TARGET bench_interp_exec)
  target_link_libraries(bench_interp_exec PRIVATE zv_xlat_testkit)
endif()
