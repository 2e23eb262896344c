# The draw benchmark assembles its Maxwell stages with the translator tests' kit.
if(TARGET bench_draw)
  target_link_libraries(bench_draw PRIVATE zv_xlat_testkit)
endif()
