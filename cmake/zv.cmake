# Helpers shared by the build files.

# zv_test(<name> SOURCES <files...> LIBS <libs...> [DISPLAY])
# One GoogleTest executable whose cases are registered with CTest one by one. DISPLAY runs it
# through scripts/with-display.sh (Xvfb, lavapipe, validation layer).
function(zv_test name)
  cmake_parse_arguments(T "DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A game library loaded by a test binds to the test program's exported runtime functions.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_DISPLAY)
    # Set before discovery: the discovered tests take the emulator from the target when declared.
    # Each display test gets an X server of its own, so no other test's window covers its own.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/with-display.sh;--private")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${name}."
      PROPERTIES LABELS display
      TEST_LIST ${name}_TESTS)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
  endif()
endfunction()

# zv_bench(<name> SOURCES <files...> LIBS <libs...>): a Google Benchmark program under bench/;
# built everywhere, run by hand (scripts/bench.sh), never by CTest.
function(zv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
