# Exefs module loader: the test-side NSO/NPDM builder, the sample game's exefs folder, the loader
# tests' extra links and the fuzz target of the loader's parsers.
pkg_check_modules(ZV_LZ4 REQUIRED IMPORTED_TARGET liblz4)

set(ZV_FIXTURES_DIR ${CMAKE_SOURCE_DIR}/tests/fixtures)
add_library(zv_test_fixtures STATIC
  ${ZV_FIXTURES_DIR}/nso_builder.cpp
  ${ZV_FIXTURES_DIR}/sample_game/sample_game.cpp)
target_link_libraries(zv_test_fixtures PUBLIC PkgConfig::ZV_LZ4)

# The sample game folder (exefs modules, main.npdm, empty romfs), written at build time.
add_executable(zv_write_sample_game ${ZV_FIXTURES_DIR}/sample_game/write_sample_game.cpp)
target_link_libraries(zv_write_sample_game PRIVATE zv_test_fixtures)
set(ZV_SAMPLE_GAME_DIR ${CMAKE_BINARY_DIR}/tests/fixtures/sample_game CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${ZV_SAMPLE_GAME_DIR}/exefs/main ${ZV_SAMPLE_GAME_DIR}/exefs/subsdk0
         ${ZV_SAMPLE_GAME_DIR}/exefs/sdk ${ZV_SAMPLE_GAME_DIR}/exefs/main.npdm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/fixtures
  COMMAND zv_write_sample_game ${ZV_SAMPLE_GAME_DIR}
  DEPENDS zv_write_sample_game
  COMMENT "Writing the sample game folder")
add_custom_target(zv_sample_game ALL DEPENDS ${ZV_SAMPLE_GAME_DIR}/exefs/main)

if(TARGET test_loader)
  add_dependencies(test_loader zv_sample_game)
  target_link_libraries(test_loader PRIVATE zv_test_fixtures)
  target_compile_definitions(test_loader PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")
endif()

# Fuzz target of the LZ4 decoder and the module parsers under AddressSanitizer. ASan cannot hold
# the guest range, so it builds the host-buffer half of the loader by itself. With clang's
# libFuzzer it is a real fuzzer (CTest runs a bounded number of inputs); otherwise the same entry
# point is driven by a bounded stream of seeded random and mutated inputs.
set(ZV_FUZZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_loader.cpp
  ${CMAKE_SOURCE_DIR}/runtime/loader_parse.cpp
  ${CMAKE_SOURCE_DIR}/runtime/loader_lz4.cpp
  ${CMAKE_SOURCE_DIR}/runtime/log.cpp
  ${ZV_FIXTURES_DIR}/nso_builder.cpp
  ${ZV_FIXTURES_DIR}/sample_game/sample_game.cpp)
set(ZV_FUZZ_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,fuzzer")
  check_cxx_source_compiles(
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    ZV_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(ZV_HAVE_LIBFUZZER)
    set(ZV_FUZZ_LIBFUZZER ON)
  endif()
endif()
add_executable(fuzz_loader ${ZV_FUZZ_SOURCES})
target_link_libraries(fuzz_loader PRIVATE PkgConfig::ZV_LZ4)
if(ZV_FUZZ_LIBFUZZER)
  target_compile_options(fuzz_loader PRIVATE -fsanitize=address,fuzzer -g -O1)
  target_link_options(fuzz_loader PRIVATE -fsanitize=address,fuzzer)
  add_test(NAME fuzz_loader COMMAND fuzz_loader -runs=300000 -max_len=8192 -seed=1
           -max_total_time=45 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz_loader-)
else()
  target_compile_definitions(fuzz_loader PRIVATE ZV_FUZZ_DRIVER=1)
  target_compile_options(fuzz_loader PRIVATE -fsanitize=address -fno-omit-frame-pointer -g -O1)
  target_link_options(fuzz_loader PRIVATE -fsanitize=address)
  add_test(NAME fuzz_loader COMMAND fuzz_loader 25000)
endif()
set_tests_properties(fuzz_loader PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
