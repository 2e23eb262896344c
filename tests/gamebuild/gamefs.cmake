# The game-version tests read the sample game's exefs, written by the loader's fixtures.
if(TARGET test_game_version AND TARGET zv_sample_game)
  add_dependencies(test_game_version zv_sample_game)
  target_compile_definitions(test_game_version PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}")
endif()
