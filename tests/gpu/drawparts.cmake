# The draw-time program tests assemble their Maxwell stages with the translator tests' kit.
if(TARGET test_draw_parts_display)
  target_link_libraries(test_draw_parts_display PRIVATE zv_xlat_testkit)
endif()
