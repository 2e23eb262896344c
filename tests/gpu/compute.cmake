# Compute dispatch tests assemble their Maxwell stages with the translator tests' kit.
if(TARGET test_compute_display)
  target_link_libraries(test_compute_display PRIVATE zv_xlat_testkit)
endif()
