# The texture decoders' tests compare against libsquish; their fuzz target builds the decoders
# again with the sanitizers.
find_library(ZV_SQUISH_LIB squish REQUIRED)
if(TARGET test_tex_decode)
  target_link_libraries(test_tex_decode PRIVATE ${ZV_SQUISH_LIB})
endif()
set(ZV_DECODE_DIR ${CMAKE_SOURCE_DIR}/gpu/textures)
zv_fuzz(fuzz_tex_decode RUNS 10000 MAX_LEN 4096
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tex_decode.cpp ${ZV_DECODE_DIR}/decode_bc.cpp
          ${ZV_DECODE_DIR}/decode_bc6.cpp ${ZV_DECODE_DIR}/decode_bc7.cpp ${ZV_DECODE_DIR}/decode_astc.cpp
  LIBS ${ZV_ASTCENC_LIB})
target_include_directories(fuzz_tex_decode PRIVATE ${CMAKE_SOURCE_DIR})
