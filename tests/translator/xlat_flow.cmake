# The flow-control differential tests assemble programs and run them through the compute harness.
if(TARGET test_xlat_flow AND TARGET zv_xlat_testkit)
  target_link_libraries(test_xlat_flow PRIVATE zv_xlat_testkit)
endif()
