# Fuzz target of the renderer's update parser and mixer under AddressSanitizer (host buffers only),
# with libFuzzer when clang offers it, else a seeded driver. ZV_HAVE_LIBFUZZER comes from the
# loader's fuzz target when that check ran.
set(ZV_AUDREN_FUZZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_audren.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_update.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_mix.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_reverb.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_record.cpp
  ${CMAKE_SOURCE_DIR}/plat/log.cpp)
add_executable(fuzz_audren ${ZV_AUDREN_FUZZ_SOURCES})
target_link_libraries(fuzz_audren PRIVATE SDL3::SDL3 Threads::Threads)
if(ZV_HAVE_LIBFUZZER)
  target_compile_options(fuzz_audren PRIVATE -fsanitize=address,fuzzer -g -O1)
  target_link_options(fuzz_audren PRIVATE -fsanitize=address,fuzzer)
  add_test(NAME fuzz_audren COMMAND fuzz_audren -runs=100000 -max_len=16384 -seed=1 -max_total_time=45
           -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz_audren-)
else()
  target_compile_definitions(fuzz_audren PRIVATE ZV_FUZZ_DRIVER=1)
  target_compile_options(fuzz_audren PRIVATE -fsanitize=address -fno-omit-frame-pointer -g -O1)
  target_link_options(fuzz_audren PRIVATE -fsanitize=address)
  add_test(NAME fuzz_audren COMMAND fuzz_audren 6000)
endif()
set_tests_properties(fuzz_audren PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
