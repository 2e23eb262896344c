# The present-path driver, run as a subprocess by test_present_exit_display: it presents synthetic
# frames as the game would until YQVUZURA_WINDOW_SHOT ends the process.
add_executable(present_shot_driver ${CMAKE_CURRENT_SOURCE_DIR}/present_shot_driver.cpp)
target_link_libraries(present_shot_driver PRIVATE ${ZV_RUNTIME_LIBS})
target_compile_definitions(test_present_exit_display PRIVATE
  ZV_PRESENT_DRIVER="$<TARGET_FILE:present_shot_driver>")
add_dependencies(test_present_exit_display present_shot_driver)
# The driver's own tex_present_image stands in for the texture cache's.
target_link_options(present_shot_driver PRIVATE -Wl,--allow-multiple-definition)
