# Test kit shared by the translator tests: the Maxwell assembler (written from the instruction
# tables, independent of the translator's decoder) and the Vulkan compute harness on lavapipe.
# shaderc comes the same way as for the compile checks (zv_xlat_glslc, defined above).
add_library(zv_xlat_testkit STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/asm/maxwell_asm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/harness/compute_harness.cpp)
target_link_libraries(zv_xlat_testkit PUBLIC Vulkan::Vulkan zv_xlat_glslc Threads::Threads)

foreach(t test_maxwell_asm test_compute_harness test_xlat_end_to_end)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE zv_xlat_testkit)
  endif()
endforeach()
