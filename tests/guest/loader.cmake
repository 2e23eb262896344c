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

# Fuzz targets of the LZ4 decoder and the module parsers (see zv_fuzz). ASan cannot hold the guest range, so they build the host-buffer parts by themselves.
zv_fuzz(fuzz_loader RUNS 25000
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_loader.cpp
          ${CMAKE_SOURCE_DIR}/guest/code/loader_parse.cpp
          ${CMAKE_SOURCE_DIR}/guest/code/loader_lz4.cpp
          ${CMAKE_SOURCE_DIR}/plat/log.cpp
          ${ZV_FIXTURES_DIR}/nso_builder.cpp
          ${ZV_FIXTURES_DIR}/sample_game/sample_game.cpp
  LIBS PkgConfig::ZV_LZ4)
