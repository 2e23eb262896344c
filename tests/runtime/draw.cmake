# Draw tests assemble their Maxwell stages with the translator tests' kit.
if(TARGET test_draw_display)
  target_link_libraries(test_draw_display_own PUBLIC zv_xlat_testkit)
endif()
# One case draws with the sample game's own shaders, from the header the sample game includes.
if(TARGET test_draw_display_own)
  target_include_directories(test_draw_display_own PRIVATE ${zv_sample_shaders_dir})
  target_sources(test_draw_display_own PRIVATE ${zv_sample_shaders_dir}/sample_shaders.h)
endif()
