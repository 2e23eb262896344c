# The crash-report tests run a small driver program in a subprocess; it loads a shared library that
# stands in for generated game code and fails on demand.
add_library(zv_fatal_crashlib SHARED ${CMAKE_CURRENT_LIST_DIR}/fatal_crashlib.c)
# Keep every frame (and the endless recursion) as written.
target_compile_options(zv_fatal_crashlib PRIVATE -O0 -fno-omit-frame-pointer -Wno-infinite-recursion)
set_target_properties(zv_fatal_crashlib PROPERTIES NO_SONAME ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fatal)

add_executable(zv_fatal_driver ${CMAKE_CURRENT_LIST_DIR}/fatal_driver.cpp)
target_link_libraries(zv_fatal_driver PRIVATE ${ZV_RUNTIME_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(zv_fatal_driver PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fatal)

add_dependencies(test_fatal zv_fatal_crashlib zv_fatal_driver)
target_compile_definitions(test_fatal PRIVATE
  ZV_FATAL_DRIVER="$<TARGET_FILE:zv_fatal_driver>"
  ZV_FATAL_CRASHLIB="$<TARGET_FILE:zv_fatal_crashlib>")
target_link_libraries(test_fatal PRIVATE ${CMAKE_DL_LIBS})
