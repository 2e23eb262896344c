# The translator again, built with AddressSanitizer and UBSan together with the random-word run
# (the translator touches host buffers only, so ASan applies; see docs/linux.md).
add_executable(fuzz_xlat ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_xlat.cpp ${ZV_TRANSLATOR_SRC}
  ${CMAKE_SOURCE_DIR}/plat/log.cpp)
target_compile_definitions(fuzz_xlat PRIVATE ${ZV_TRANSLATOR_DEFS})
target_compile_options(fuzz_xlat PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
target_link_options(fuzz_xlat PRIVATE -fsanitize=address,undefined)
# Every accepted GLSL text is compiled with shaderc and the SPIR-V validated.
target_link_libraries(fuzz_xlat PRIVATE zv_xlat_glslc)
target_include_directories(fuzz_xlat PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME fuzz_xlat COMMAND fuzz_xlat 20000 0x5EED nocompile)
add_test(NAME fuzz_xlat_compile COMMAND fuzz_xlat 1500 0xC0DE)
