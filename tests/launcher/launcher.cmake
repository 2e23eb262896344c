# The setup job's tests build the sample game with the stand-in generator (the resources lie beside
# the test programs as a release lays them out) and take the sample game's exefs as game files.
zv_gamebuild_resources(${CMAKE_CURRENT_BINARY_DIR} zv_launcher_test_resources)
foreach(t test_launcher_jobs test_update_check test_busy_overlay test_system_page test_system_rows)
  if(TARGET ${t})
    add_dependencies(${t} zv_launcher_test_resources zv_sample_game)
    target_compile_definitions(${t} PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")
  endif()
endforeach()
# The fake shader preparation replaces the real one in the setup job's test.
target_sources(test_launcher_jobs_own PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_prep.cpp)
target_compile_definitions(test_launcher_jobs_own PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")

# Fuzz target of the update check's walk over the service's answer (host text only).
zv_fuzz(fuzz_update_tags RUNS 20000 MAX_LEN 4096
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_tags.cpp ${CMAKE_SOURCE_DIR}/launcher/update_tags.cpp)
# The title movies are made by the test with FFmpeg's VP8 encoder and WebM muxer.
target_sources(test_launcher_background PRIVATE ${CMAKE_CURRENT_LIST_DIR}/movie_maker.cpp)
target_link_libraries(test_launcher_background PRIVATE PkgConfig::ZV_LAUNCHER_AV)
# The whole program under Xvfb: screenshots of the screens, the key script, the window close, and
# a game's shaders (assembled with the translator tests' kit) for the background preparation.
target_sources(test_launcher_run_display PRIVATE ${CMAKE_CURRENT_LIST_DIR}/movie_maker.cpp
                                                 ${CMAKE_CURRENT_LIST_DIR}/prep_fixture.cpp)
target_link_libraries(test_launcher_run_display PRIVATE PkgConfig::ZV_LAUNCHER_AV zv_xlat_testkit)
add_dependencies(test_launcher_run_display zv_boot_games zorvrecomp)
target_compile_definitions(test_launcher_run_display PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot"
                                                             ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>")
# The hand-over in one process: the sample game with a title movie, as the boot loop runs it.
target_sources(test_launcher_handover_display PRIVATE ${CMAKE_CURRENT_LIST_DIR}/movie_maker.cpp)
target_link_libraries(test_launcher_handover_display PRIVATE PkgConfig::ZV_LAUNCHER_AV)
add_dependencies(test_launcher_handover_display zv_boot_games)
target_compile_definitions(test_launcher_handover_display PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot")
