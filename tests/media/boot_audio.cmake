# The sample game booted by the real program, its sound read back (the game folders come from the
# runtime tests' boot fragment).
if(TARGET test_audio_boot_display AND TARGET zv_boot_games)
  add_dependencies(test_audio_boot_display zv_boot_games zorvrecomp)
  target_compile_definitions(test_audio_boot_display PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot"
                                                             ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>")
endif()
