# The iOS export benchmark makes its kit with minizip.
if(TARGET bench_iosexport)
  target_link_libraries(bench_iosexport PRIVATE ${ZV_MINIZIP_LINK_LIBRARIES})
endif()
