# A small program that chooses the data folder (and optionally moves it) exactly as a start of the
# real program does, so tests can run it in folders of their own and kill it at any step.
add_executable(zv_data_helper ${CMAKE_CURRENT_LIST_DIR}/data_move_helper.cpp)
target_link_libraries(zv_data_helper PRIVATE ${ZV_RUNTIME_LIBS} Threads::Threads)
foreach(t test_data_root test_data_move)
  if(TARGET ${t})
    add_dependencies(${t} zv_data_helper)
    target_compile_definitions(${t} PRIVATE ZV_DATA_HELPER="$<TARGET_FILE:zv_data_helper>")
  endif()
endforeach()
