# The benchmark's own tex_present_image stands in for the texture cache's: its code goes first on
# the link line (as zv_test's OVERRIDES do), so its definition is the one kept.
if(TARGET bench_present)
  add_library(bench_present_own OBJECT ${CMAKE_CURRENT_LIST_DIR}/bench_present.cpp)
  target_link_libraries(bench_present_own PUBLIC ${ZV_RUNTIME_LIBS} benchmark::benchmark)
  set(ZV_BENCH_PRESENT_ANCHOR ${CMAKE_CURRENT_BINARY_DIR}/bench_present_anchor.cpp)
  file(CONFIGURE OUTPUT ${ZV_BENCH_PRESENT_ANCHOR} CONTENT "// The program's code is in bench_present_own.\n" @ONLY)
  set_property(TARGET bench_present PROPERTY SOURCES ${ZV_BENCH_PRESENT_ANCHOR})
  set_property(TARGET bench_present PROPERTY LINK_LIBRARIES
    bench_present_own ${ZV_RUNTIME_LIBS} benchmark::benchmark Threads::Threads)
  target_link_options(bench_present PRIVATE -Wl,--allow-multiple-definition)
endif()
