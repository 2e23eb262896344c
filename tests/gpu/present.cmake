# The present-path driver, run as a subprocess by test_present_exit_display: it presents synthetic
# frames as the game would until YQVUZURA_WINDOW_SHOT ends the process. Its own tex_present_image
# stands in for the texture cache's: its code goes first on the link line (as zv_test's OVERRIDES
# do), so its definition is the one kept.
add_library(present_shot_driver_own OBJECT ${CMAKE_CURRENT_LIST_DIR}/present_shot_driver.cpp)
target_link_libraries(present_shot_driver_own PUBLIC ${ZV_RUNTIME_LIBS})
set(ZV_DRIVER_ANCHOR ${CMAKE_CURRENT_BINARY_DIR}/present_shot_driver_anchor.cpp)
file(CONFIGURE OUTPUT ${ZV_DRIVER_ANCHOR} CONTENT "// The program's code is in present_shot_driver_own.\n" @ONLY)
add_executable(present_shot_driver ${ZV_DRIVER_ANCHOR})
target_link_libraries(present_shot_driver PRIVATE present_shot_driver_own ${ZV_RUNTIME_LIBS})
target_link_options(present_shot_driver PRIVATE -Wl,--allow-multiple-definition)
target_compile_definitions(test_present_exit_display PRIVATE
  ZV_PRESENT_DRIVER="$<TARGET_FILE:present_shot_driver>")
add_dependencies(test_present_exit_display present_shot_driver)
