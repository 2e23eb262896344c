# The window-and-device test driver, run as a subprocess by test_vk_window_display.
add_executable(vk_window_driver ${CMAKE_CURRENT_LIST_DIR}/vk_window_driver.cpp)
target_link_libraries(vk_window_driver PRIVATE ${ZV_RUNTIME_LIBS})
target_compile_definitions(test_vk_window_display PRIVATE
  ZV_VK_DRIVER="$<TARGET_FILE:vk_window_driver>")
add_dependencies(test_vk_window_display vk_window_driver)
