# The input stress test a second time under ThreadSanitizer: the input sources and the test are
# instrumented, the rest of the runtime is linked as built.
if(NOT ZV_SANITIZE)
  file(GLOB zv_input_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/media/*.cpp)
  list(APPEND zv_input_sources ${ZV_HID_SOURCE})
  add_executable(test_input_stress_tsan ${CMAKE_CURRENT_LIST_DIR}/test_input_stress.cpp ${zv_input_sources})
  target_compile_options(test_input_stress_tsan PRIVATE -fsanitize=thread)
  target_link_options(test_input_stress_tsan PRIVATE -fsanitize=thread -Wl,--allow-multiple-definition)
  set_target_properties(test_input_stress_tsan PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_input_stress_tsan PRIVATE zv_nvn zv_guest zv_gamefiles zv_vk zv_frame zv_core zv_plat
                        SDL3::SDL3 GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_input_stress_tsan PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_input_stress_tsan DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "test_input_stress_tsan."
    PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0")
endif()

# Fuzz target of the script parsers and the binding lines (see zv_fuzz); host buffers only.
zv_fuzz(fuzz_input_script RUNS 50000 MAX_LEN 20480
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_input_script.cpp
          ${CMAKE_SOURCE_DIR}/media/input_script_parse.cpp
          ${CMAKE_SOURCE_DIR}/media/bind_settings.cpp
          ${CMAKE_SOURCE_DIR}/media/bind_tables.cpp)
target_link_libraries(fuzz_input_script PRIVATE SDL3::SDL3)

# The end-to-end run on the staying sample game folder (built by tests/boot/boot.cmake).
if(TARGET test_input_game_display)
  add_dependencies(test_input_game_display zv_boot_games zorvrecomp)
  target_compile_definitions(test_input_game_display PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot"
                                                           ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>")
endif()
