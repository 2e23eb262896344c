# The instruction-class tests run translated programs through the compute harness.
foreach(t test_maxwell_alu test_maxwell_mem)
  if(TARGET ${t} AND TARGET zv_xlat_testkit)
    target_link_libraries(${t} PRIVATE zv_xlat_testkit)
  endif()
endforeach()
