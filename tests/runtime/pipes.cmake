# Shader program and pipeline tests assemble their Maxwell stages with the translator tests' kit.
foreach(t test_pipes_display test_shader_prep_display)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE zv_xlat_testkit)
  endif()
endforeach()
