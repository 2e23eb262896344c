# The text-entry tests a second time under ThreadSanitizer (the cancel that comes from another
# thread): the keyboard's sources and the test are instrumented, the rest is linked as built.
if(NOT ZV_SANITIZE)
  add_executable(test_osk_tsan ${CMAKE_CURRENT_LIST_DIR}/test_osk.cpp ${CMAKE_SOURCE_DIR}/ui/osk.cpp
                 ${CMAKE_SOURCE_DIR}/ui/text_input.cpp ${CMAKE_SOURCE_DIR}/ui/pad_keys.cpp)
  target_compile_options(test_osk_tsan PRIVATE -fsanitize=thread)
  target_link_options(test_osk_tsan PRIVATE -fsanitize=thread -Wl,--allow-multiple-definition)
  set_target_properties(test_osk_tsan PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_osk_tsan PRIVATE zv_ui ${ZV_RUNTIME_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(test_osk_tsan PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_osk_tsan DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "test_osk_tsan."
    PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0")
endif()
