# Helpers shared by the build files.

# zv_test(<name> SOURCES <files...> LIBS <libs...> [DISPLAY] [OVERRIDES])
# One GoogleTest executable whose cases are registered with CTest one by one. DISPLAY runs it
# through scripts/with-display.sh (Xvfb, lavapipe, validation layer). OVERRIDES: the program
# replaces some runtime functions with scripted ones; its sources are built as an object library
# linked ahead of the runtime, so its definitions come first on the link line and win.
function(zv_test name)
  cmake_parse_arguments(T "DISPLAY;OVERRIDES" "" "SOURCES;LIBS" ${ARGN})
  if(T_OVERRIDES)
    add_library(${name}_own OBJECT ${T_SOURCES})
    target_link_libraries(${name}_own PUBLIC ${T_LIBS} GTest::gtest GTest::gmock)
    target_compile_definitions(${name}_own PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Written only when its text changes: a fresh time stamp would relink the test at every configure.
    set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// The program's code is in ${name}_own.\n" @ONLY)
    set(T_SOURCES ${anchor})
    set(T_LIBS ${name}_own ${T_LIBS})
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_OVERRIDES)
    target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
  endif()
  # A game library loaded by a test binds to the test program's exported runtime functions.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_DISPLAY)
    # Set before discovery: the discovered tests take the emulator from the target when declared.
    # Each display test gets an X server of its own, so no other test's window covers its own.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/with-display.sh;--private")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${name}." TEST_FILTER "-*Child.*"
      PROPERTIES LABELS display
      TEST_LIST ${name}_TESTS)
  else()
    # Suites named "...Child" are the halves a test runs in a child process of its own; run alone
    # they only skip, so they are not listed.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
      TEST_FILTER "-*Child.*")
  endif()
endfunction()

# zv_bench(<name> SOURCES <files...> LIBS <libs...>): a Google Benchmark program under bench/;
# built everywhere, run by hand (scripts/bench.sh), never by CTest.
function(zv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# zv_fuzz(<name> SOURCES <files...> LIBS <libs...> RUNS <n> [MAX_LEN <bytes>]): a fuzz target of a
# parser of outside input, run by CTest for a bounded number of inputs under AddressSanitizer and
# UndefinedBehaviorSanitizer. The parser's own sources go into SOURCES so that they are built with
# the sanitizers (ASan cannot hold the guest range: only code working on host buffers belongs
# here). The target defines LLVMFuzzerTestOneInput and its crafted inputs with ZV_FUZZ_SEEDS
# (tests/fuzz_driver.h). With clang's libFuzzer it is a real fuzzer; otherwise the driver runs
# the seeds and then a fixed-seed stream of their mutations.
function(zv_fuzz name)
  cmake_parse_arguments(F "" "RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 8192)
  endif()
  if(NOT DEFINED ZV_HAVE_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,fuzzer")
    check_cxx_source_compiles(
      "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
      ZV_HAVE_LIBFUZZER)
    unset(CMAKE_REQUIRED_FLAGS)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set(san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  if(ZV_HAVE_LIBFUZZER)
    target_compile_options(${name} PRIVATE ${san} -fsanitize=fuzzer -g -O1)
    target_link_options(${name} PRIVATE ${san} -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} -max_len=${F_MAX_LEN} -seed=1
             -max_total_time=45 -artifact_prefix=${CMAKE_BINARY_DIR}/${name}-)
  else()
    target_compile_definitions(${name} PRIVATE ZV_FUZZ_DRIVER=1)
    target_compile_options(${name} PRIVATE ${san} -fno-omit-frame-pointer -g -O1)
    target_link_options(${name} PRIVATE ${san})
    add_test(NAME ${name} COMMAND ${name} ${F_RUNS} ${F_MAX_LEN})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# zv_test_folder([LIBS <libs...>] [OVERRIDES <test names...>])
# Every test_<name>.cpp of the calling folder becomes its own test program (zv_test): names
# containing "_display" run under Xvfb with lavapipe, the names listed after OVERRIDES replace
# runtime functions with scripted ones. LIBS defaults to the whole runtime. Then every <name>.cmake
# fragment beside the tests is included, in the folder's scope, to add helper programs and links.
macro(zv_test_folder)
  cmake_parse_arguments(ZVF "" "" "LIBS;OVERRIDES" ${ARGN})
  if(NOT ZVF_LIBS)
    set(ZVF_LIBS ${ZV_RUNTIME_LIBS})
  endif()
  file(GLOB zvf_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(zvf_src ${zvf_tests})
    get_filename_component(zvf_name ${zvf_src} NAME_WE)
    set(zvf_flags "")
    if(zvf_name MATCHES "_display")
      list(APPEND zvf_flags DISPLAY)
    endif()
    if(zvf_name IN_LIST ZVF_OVERRIDES)
      list(APPEND zvf_flags OVERRIDES)
    endif()
    zv_test(${zvf_name} SOURCES ${zvf_src} LIBS ${ZVF_LIBS} ${zvf_flags})
  endforeach()
  file(GLOB zvf_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(zvf_fragment ${zvf_fragments})
    include(${zvf_fragment})
  endforeach()
endmacro()
