# Draw tests assemble their Maxwell stages with the translator tests' kit.
if(TARGET test_draw_display)
  target_link_libraries(test_draw_display_own PUBLIC zv_xlat_testkit)
endif()
