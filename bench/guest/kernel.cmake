# The kernel benchmark shares the kernel tests' helpers (guest threads, SDK-style primitives),
# which report set-up failures through GoogleTest's assertions.
if(TARGET bench_kernel)
  find_package(GTest REQUIRED)
  target_link_libraries(bench_kernel PRIVATE GTest::gtest)
endif()
