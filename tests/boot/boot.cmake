# The sample game as a complete game folder (exefs, romfs, zorvgame.so and zorvgame.so.id) for
# the end-to-end boot tests, which run the real zorvrecomp on it. Two folders: "sample_game" ends
# through ExitProcess after its work; "sample_game_stay" keeps running until it is torn down
# (reboot tests); "sample_game_frames" presents 300 frames, one every 30 ms (present-path and
# dynamic-resolution runs); "sample_game_moving" stays and presents a moving, turning quad every
# 16 ms (the frame-interpolation demo); "sample_game_show" (the game scripts/run.sh boots) draws its
# scene at 1280x720 for 240 frames, one every 16 ms, with its textured quads swaying, then ends.
# The game library is built with clang, as generated game code is.
find_program(ZV_CLANG clang REQUIRED)
set(ZV_BOOT_GAMES_DIR ${CMAKE_BINARY_DIR}/tests/boot)
# Written by the loader tests' fragment (zv_sample_game).
set(zv_sample_exefs ${CMAKE_BINARY_DIR}/tests/fixtures/sample_game/exefs)
set(ZV_BOOT_GAME_SRC ${CMAKE_SOURCE_DIR}/tests/fixtures/sample_game/game.c
  ${CMAKE_SOURCE_DIR}/tests/fixtures/sample_game/game_input.c)

# The identity text: the runtime's interface revision, "-", the first 8 bytes of main's build ID.
file(STRINGS ${CMAKE_SOURCE_DIR}/guest/code/cpu.h zv_rev_line REGEX "^#define GAMELIB_REVISION \"[0-9A-F]+\"")
string(REGEX REPLACE ".*\"([0-9A-F]+)\".*" "\\1" zv_rev "${zv_rev_line}")
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/fixtures/sample_game/build_id.h zv_bid_line
     REGEX "^#define ZV_SAMPLE_BUILD_ID \"[0-9A-F]+\"")
string(REGEX REPLACE ".*\"([0-9A-F]+)\".*" "\\1" zv_bid "${zv_bid_line}")
string(SUBSTRING "${zv_bid}" 0 16 zv_bid16)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/guest/code/cpu.h ${CMAKE_SOURCE_DIR}/tests/fixtures/sample_game/build_id.h)
set(zv_boot_id_file ${CMAKE_CURRENT_BINARY_DIR}/sample_game.id)
file(CONFIGURE OUTPUT ${zv_boot_id_file} CONTENT "${zv_rev}-${zv_bid16}\n" @ONLY)


set(zv_boot_outputs "")
foreach(variant "sample_game" "sample_game_stay|-DSAMPLE_STAY" "sample_game_frames|-DSAMPLE_FRAMES=300"
        "sample_game_moving|-DSAMPLE_MOVING" "sample_game_show|-DSAMPLE_SHOW")
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 game)
  list(LENGTH parts nparts)
  set(defs "")
  if(nparts GREATER 1)
    list(GET parts 1 defs)
  endif()
  set(dir ${ZV_BOOT_GAMES_DIR}/${game})
  add_custom_command(OUTPUT ${dir}/zorvgame.so ${dir}/zorvgame.so.id ${dir}/exefs/main
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/exefs ${dir}/romfs
    COMMAND ${CMAKE_COMMAND} -E copy ${zv_sample_exefs}/main ${zv_sample_exefs}/subsdk0
            ${zv_sample_exefs}/sdk ${zv_sample_exefs}/main.npdm ${dir}/exefs/
    COMMAND ${ZV_CLANG} -std=c11 -O2 -fPIC -shared -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
            -I${zv_sample_shaders_dir}
            "-DGAME_BUILD_ID=\"${zv_bid16}\"" ${defs} -o ${dir}/zorvgame.so ${ZV_BOOT_GAME_SRC}
    COMMAND ${CMAKE_COMMAND} -E copy ${zv_boot_id_file} ${dir}/zorvgame.so.id
    DEPENDS ${ZV_BOOT_GAME_SRC} ${CMAKE_SOURCE_DIR}/tests/fixtures/sample_game/audio.c ${CMAKE_SOURCE_DIR}/guest/code/cpu.h
            ${zv_boot_id_file} ${zv_sample_shaders_dir}/sample_shaders.h
            ${zv_sample_exefs}/main zv_sample_game zv_sample_shaders
    COMMENT "Sample game folder ${game}"
    VERBATIM)
  list(APPEND zv_boot_outputs ${dir}/zorvgame.so)
endforeach()
add_custom_target(zv_boot_games ALL DEPENDS ${zv_boot_outputs})

file(GLOB zv_boot_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_boot_*.cpp)
foreach(src ${zv_boot_tests})
  get_filename_component(t ${src} NAME_WE)
  if(TARGET ${t})
    add_dependencies(${t} zv_boot_games zorvrecomp)
    target_compile_definitions(${t} PRIVATE ZV_BOOT_GAMES_DIR="${ZV_BOOT_GAMES_DIR}"
                                            ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>"
                                            ZV_STANDIN_GENERATOR="$<TARGET_FILE:zv_gamebuild_test_resources_gen>")
    add_dependencies(${t} zv_gamebuild_test_resources_gen)
  endif()
endforeach()

# Reboots leave nothing behind: run in the leak-checking build that scripts/test.sh makes beside
# this one (skipped when it is not there).
if(NOT ZV_SANITIZE)
  add_test(NAME boot_reboots_leak_free
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-display.sh --private
            ${CMAKE_CURRENT_LIST_DIR}/leak_reboots.sh ${CMAKE_BINARY_DIR}-lsan ${CMAKE_SOURCE_DIR})
  set_tests_properties(boot_reboots_leak_free PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()

# The frame-interpolation demo as shipped asks for the window size it needs on lavapipe.
add_test(NAME interp_demo_asks_for_a_small_window
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/interp_demo_window.sh ${CMAKE_SOURCE_DIR})
