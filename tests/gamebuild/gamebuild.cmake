# Game-code build tests: the stand-in generator and the game-library headers laid out beside the
# test programs the way a release lays out its resources ("zorvgen/zorvgen", "gamelib-src/..."),
# so the tests find the tools exactly as the program does. The compiler is the system clang.
find_library(ZV_GB_LZ4_LIB lz4 REQUIRED)

# zv_gamebuild_resources(<folder> <target name>): the resources beside programs in <folder>.
function(zv_gamebuild_resources folder tname)
  set(fixture ${CMAKE_SOURCE_DIR}/tests/fixtures/zorvgen)
  add_executable(${tname}_gen ${fixture}/zorvgen.cpp)
  set_target_properties(${tname}_gen PROPERTIES OUTPUT_NAME zorvgen
                        RUNTIME_OUTPUT_DIRECTORY ${folder}/zorvgen)
  target_link_libraries(${tname}_gen PRIVATE ${ZV_GB_LZ4_LIB})
  set(outs "")
  foreach(f gamelib.h simd.h simd_fp.h gamelib_entry.c hle_symbols.txt)
    add_custom_command(OUTPUT ${folder}/gamelib-src/${f}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${fixture}/gamelib-src/${f} ${folder}/gamelib-src/${f}
      DEPENDS ${fixture}/gamelib-src/${f})
    list(APPEND outs ${folder}/gamelib-src/${f})
  endforeach()
  add_custom_command(OUTPUT ${folder}/gamelib-src/cpu.h
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/runtime/cpu.h ${folder}/gamelib-src/cpu.h
    DEPENDS ${CMAKE_SOURCE_DIR}/runtime/cpu.h)
  list(APPEND outs ${folder}/gamelib-src/cpu.h)
  add_custom_target(${tname} DEPENDS ${outs} ${tname}_gen)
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
          ${CMAKE_SOURCE_DIR}/runtime/plat_file.cpp
  LIBS ${ZV_FUZZ_MINIZIP_LINK_LIBRARIES} ZLIB::ZLIB)
