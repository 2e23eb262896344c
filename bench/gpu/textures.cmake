# The decoder benchmark measures against libsquish and libastcenc themselves.
if(TARGET bench_textures)
  find_library(ZV_SQUISH_LIB squish REQUIRED)
  target_link_libraries(bench_textures PRIVATE ${ZV_SQUISH_LIB})
endif()
