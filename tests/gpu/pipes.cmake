# Shader program and pipeline tests assemble their Maxwell stages with the translator tests' kit.
foreach(t test_pipes_display test_shader_prep_display)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE zv_xlat_testkit)
  endif()
endforeach()
if(TARGET test_prep_fail_display_own)
  target_link_libraries(test_prep_fail_display_own PUBLIC zv_xlat_testkit)
endif()
# The probe driver, run as a subprocess by test_pipes_display (the probe switch is read at device
# set-up, once per process).
add_executable(pipes_probe_driver ${CMAKE_CURRENT_LIST_DIR}/pipes_probe_driver.cpp)
target_link_libraries(pipes_probe_driver PRIVATE ${ZV_RUNTIME_LIBS} zv_xlat_testkit)
target_compile_definitions(test_pipes_display PRIVATE ZV_PROBE_DRIVER="$<TARGET_FILE:pipes_probe_driver>")
add_dependencies(test_pipes_display pipes_probe_driver)
