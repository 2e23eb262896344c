# The launcher's frame gaps run the real launcher in a child process over the sample game, a title
# movie made with FFmpeg and shaders assembled by the translator tests' kit.
if(TARGET bench_launcher_prep)
  target_sources(bench_launcher_prep PRIVATE ${CMAKE_SOURCE_DIR}/tests/launcher/movie_maker.cpp
                                             ${CMAKE_SOURCE_DIR}/tests/launcher/prep_fixture.cpp)
  target_link_libraries(bench_launcher_prep PRIVATE zv_launcher zv_xlat_testkit PkgConfig::ZV_LAUNCHER_AV)
  target_compile_definitions(bench_launcher_prep PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot")
  add_dependencies(bench_launcher_prep zv_boot_games)
endif()
