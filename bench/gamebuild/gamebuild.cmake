# The game-code build benchmark runs the real driver: the stand-in generator and the game-library
# headers beside the benchmark program, and the sample game's folder.
zv_gamebuild_resources(${CMAKE_CURRENT_BINARY_DIR} zv_gamebuild_bench_resources)
if(TARGET bench_gamebuild)
  add_dependencies(bench_gamebuild zv_gamebuild_bench_resources zv_sample_game)
  target_compile_definitions(bench_gamebuild PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")
endif()

# The stand-in compiler of the driver-against-make benchmark.
if(TARGET bench_gamebuild)
  add_executable(zv_bench_zorvcc ${CMAKE_CURRENT_LIST_DIR}/zorvcc.cpp)
  set_target_properties(zv_bench_zorvcc PROPERTIES OUTPUT_NAME zorvcc
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zorvcc)
  add_dependencies(bench_gamebuild zv_bench_zorvcc)
  target_compile_definitions(bench_gamebuild PRIVATE ZV_BENCH_CC="$<TARGET_FILE:zv_bench_zorvcc>")
endif()
