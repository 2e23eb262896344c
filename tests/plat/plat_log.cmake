# The helper program the session-log and child-process tests start in temporary folders.
add_executable(plat_log_helper ${CMAKE_CURRENT_LIST_DIR}/plat_log_helper.cpp)
target_link_libraries(plat_log_helper PRIVATE zv_plat)
foreach(t test_plat_log test_plat_proc test_plat_sys)
  if(TARGET ${t})
    add_dependencies(${t} plat_log_helper)
    target_compile_definitions(${t} PRIVATE ZV_PLAT_HELPER="$<TARGET_FILE:plat_log_helper>")
  endif()
endforeach()
