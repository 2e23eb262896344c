# Tests of the structurer, half precision, textures and patches assemble programs and run them on
# the harnesses.
foreach(t test_xlat_struct test_xlat_half test_xlat_tex test_xlat_patch)
  if(TARGET ${t} AND TARGET zv_xlat_testkit)
    target_link_libraries(${t} PRIVATE zv_xlat_testkit)
  endif()
endforeach()
