# Game-code build tests: the stand-in generator and the shipped game-library sources laid out
# beside the test programs the way a release lays out its resources ("zorvgen/zorvgen",
# "gamelib-src/..."), so the tests find the tools exactly as the program does. The compiler is the
# system clang.
find_library(ZV_GB_LZ4_LIB lz4 REQUIRED)

# zv_gamebuild_resources(<folder> <target name>): the stand-in generator and the shipped game
# library sources beside programs in <folder>, as a release lays them out.
function(zv_gamebuild_resources folder tname)
  set(fixture ${CMAKE_SOURCE_DIR}/tests/fixtures/zorvgen)
  add_executable(${tname}_gen ${fixture}/zorvgen.cpp)
  set_target_properties(${tname}_gen PROPERTIES OUTPUT_NAME zorvgen
                        RUNTIME_OUTPUT_DIRECTORY ${folder}/zorvgen)
  target_link_libraries(${tname}_gen PRIVATE ${ZV_GB_LZ4_LIB})
  zv_gamelib_sources(${folder} ${tname}_src)
  add_custom_target(${tname} DEPENDS ${tname}_src ${tname}_gen)
endfunction()

zv_gamebuild_resources(${CMAKE_CURRENT_BINARY_DIR} zv_gamebuild_test_resources)

foreach(t test_zip test_build_cache test_build_publish test_gamebuild)
  if(TARGET ${t})
    add_dependencies(${t} zv_gamebuild_test_resources zv_sample_game)
    target_compile_definitions(${t} PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")
    target_link_libraries(${t} PRIVATE ${ZV_MINIZIP_LINK_LIBRARIES})
  endif()
endforeach()

# Fuzz target of the zip reader (see zv_fuzz): the zip layer and the file helpers it uses, with
# the sanitizers, over minizip and zlib.
pkg_check_modules(ZV_FUZZ_MINIZIP REQUIRED minizip)
find_package(ZLIB REQUIRED)
zv_fuzz(fuzz_zip RUNS 3000 MAX_LEN 16384
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_zip.cpp
          ${CMAKE_SOURCE_DIR}/gamebuild/zip.cpp
          ${CMAKE_SOURCE_DIR}/plat/plat_file.cpp
          ${CMAKE_SOURCE_DIR}/plat/log.cpp
  LIBS ${ZV_FUZZ_MINIZIP_LINK_LIBRARIES} ZLIB::ZLIB)

# A build in a process of its own, for the test that kills one mid-run. Beside the test programs,
# so it finds the same resources.
add_executable(zv_gamebuild_run_helper ${CMAKE_CURRENT_LIST_DIR}/gamebuild_run_helper.cpp)
set_target_properties(zv_gamebuild_run_helper PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(zv_gamebuild_run_helper PRIVATE ${ZV_RUNTIME_LIBS} ${ZV_MINIZIP_LINK_LIBRARIES} Threads::Threads)
if(TARGET test_gamebuild)
  add_dependencies(test_gamebuild zv_gamebuild_run_helper)
  target_compile_definitions(test_gamebuild PRIVATE ZV_GAMEBUILD_RUN_HELPER="$<TARGET_FILE:zv_gamebuild_run_helper>")
endif()
