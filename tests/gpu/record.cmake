# The recorder's behaviour tests again with the recorder off (decided once per process).
zv_test(test_record_behaviour_off SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_record_behaviour.cpp LIBS ${ZV_RUNTIME_LIBS})
target_compile_definitions(test_record_behaviour_off PRIVATE REC_TEST_OFF=1)

# The ring stress again under ThreadSanitizer, in the tree scripts/test.sh builds with
# -DZV_KERNEL_TSAN=ON: the recorder's sources and the test are instrumented (and linked first:
# their objects replace the device library's), the rest of the runtime is linked as built.
if(ZV_KERNEL_TSAN)
  file(GLOB zv_record_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/gpu/record/*.cpp)
  add_executable(test_record_ring_tsan ${CMAKE_CURRENT_LIST_DIR}/test_record_ring.cpp ${zv_record_sources}
    "$<FILTER:$<TARGET_OBJECTS:zv_vk>,EXCLUDE,/gpu/record/[^/]*\\.o$>")
  target_compile_options(test_record_ring_tsan PRIVATE -fsanitize=thread)
  target_link_options(test_record_ring_tsan PRIVATE -fsanitize=thread)
  set_target_properties(test_record_ring_tsan PROPERTIES ENABLE_EXPORTS ON)
  get_target_property(zv_vk_links zv_vk LINK_LIBRARIES)
  target_link_libraries(test_record_ring_tsan PRIVATE ${zv_vk_links} zv_nvn zv_media zv_guest zv_gamefiles zv_frame
                        zv_core zv_plat GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_record_ring_tsan PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_record_ring_tsan DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "test_record_ring_tsan."
    PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# In the main build: that ThreadSanitizer build of the ring stress (skipped when it is not there).
if(NOT ZV_SANITIZE AND NOT ZV_KERNEL_TSAN)
  set(zv_record_tsan ${CMAKE_BINARY_DIR}-tsan/tests/gpu/test_record_ring_tsan)
  add_test(NAME record_ring_under_tsan
    COMMAND sh -c "if [ -x '${zv_record_tsan}' ]; then exec '${zv_record_tsan}'; else echo 'no ${zv_record_tsan} (scripts/test.sh makes it)'; exit 77; fi")
  set_tests_properties(record_ring_under_tsan PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
