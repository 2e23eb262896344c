# The benchmark's own renderer_window_size stands in for the window's (a 1080p drawable): its code
# goes first on the link line (as zv_test's OVERRIDES do), so its definition is the one kept.
if(TARGET bench_movies)
  add_library(bench_movies_own OBJECT ${CMAKE_CURRENT_LIST_DIR}/bench_movies.cpp)
  target_link_libraries(bench_movies_own PUBLIC ${ZV_RUNTIME_LIBS} benchmark::benchmark)
  set(ZV_BENCH_MOVIES_ANCHOR ${CMAKE_CURRENT_BINARY_DIR}/bench_movies_anchor.cpp)
  file(CONFIGURE OUTPUT ${ZV_BENCH_MOVIES_ANCHOR} CONTENT "// The program's code is in bench_movies_own.\n" @ONLY)
  set_property(TARGET bench_movies PROPERTY SOURCES ${ZV_BENCH_MOVIES_ANCHOR})
  set_property(TARGET bench_movies PROPERTY LINK_LIBRARIES
    bench_movies_own ${ZV_RUNTIME_LIBS} benchmark::benchmark Threads::Threads)
  target_link_options(bench_movies PRIVATE -Wl,--allow-multiple-definition)
endif()
