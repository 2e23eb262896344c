# Draw tests assemble their Maxwell stages with the translator tests' kit.
if(TARGET test_draw_display)
  target_link_libraries(test_draw_display_own PUBLIC zv_xlat_testkit)
endif()
# One case draws with the sample game's own shaders, from the header the sample game includes.
if(TARGET test_draw_display_own)
  target_include_directories(test_draw_display_own PRIVATE ${zv_sample_shaders_dir})
  target_sources(test_draw_display_own PRIVATE ${zv_sample_shaders_dir}/sample_shaders.h)
  add_dependencies(test_draw_display_own zv_sample_shaders)
endif()
# The replays' geometry again without host import: in copies mode and with shader global memory
# off, the geometry a recorded frame drew is the geometry its replays draw.
if(TARGET test_draw_display)
  foreach(mode "copies|YQVUZURA_VK_NO_HOST_IMPORT=1" "zero|YQVUZURA_VK_NO_HOST_IMPORT=1;YQVUZURA_VK_GMEM_MIRROR=0")
    string(REPLACE "|" ";" parts "${mode}")
    list(GET parts 0 suffix)
    list(SUBLIST parts 1 -1 env)
    gtest_discover_tests(test_draw_display DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "test_draw_display_${suffix}." TEST_FILTER "*Replay*:*GeometryCopy*"
      PROPERTIES LABELS display ENVIRONMENT "${env}")
  endforeach()
endif()
