# The translator benchmark links the translator and shaderc (combined archive with glslang, as
# the translator tests do: Debian 12's libshaderc.so leaves glslang's symbols undefined), and the
# tests' Maxwell assembler for its varied instruction mix.
if(TARGET bench_translator)
  target_link_libraries(bench_translator PRIVATE zv_translator zv_xlat_testkit shaderc_combined
    "$<LINK_GROUP:RESCAN,glslang,MachineIndependent,OSDependent,OGLCompiler,HLSL,GenericCodeGen,SPIRV,SPIRV-Tools-opt,SPIRV-Tools>")
endif()
# The structurer benchmark assembles programs and runs them on lavapipe with the translator
# tests' kit (assembler and compute harness).
if(TARGET bench_structurer AND TARGET zv_xlat_testkit)
  target_link_libraries(bench_structurer PRIVATE zv_translator zv_xlat_testkit)
  target_include_directories(bench_structurer PRIVATE ${CMAKE_SOURCE_DIR}/tests/translator)
endif()
