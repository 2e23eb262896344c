# The interpreter's fuzz test draws with a program of Maxwell stages from the translator tests' kit.
if(TARGET test_exec_fuzz_display)
  target_link_libraries(test_exec_fuzz_display PRIVATE zv_xlat_testkit)
endif()
