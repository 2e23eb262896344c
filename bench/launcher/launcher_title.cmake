# The launcher benchmark makes its title movie with FFmpeg and times the bare decode beside it.
if(TARGET bench_launcher_title)
  target_sources(bench_launcher_title PRIVATE ${CMAKE_SOURCE_DIR}/tests/launcher/movie_maker.cpp)
  target_link_libraries(bench_launcher_title PRIVATE PkgConfig::ZV_LAUNCHER_AV)
endif()
