# The kernel stress test a second time under ThreadSanitizer (TSan allows the guest range;
# AddressSanitizer does not): the kernel's sources and the test are instrumented, the rest of the
# runtime is linked as built. Off by default.
#   cmake -S . -B build-tsan -G Ninja -DZV_KERNEL_TSAN=ON && cmake --build build-tsan \
#     --target test_kernel_stress_tsan && (cd build-tsan && ctest -R kernel_stress_tsan)
option(ZV_KERNEL_TSAN "Build test_kernel_stress_tsan under ThreadSanitizer" OFF)
if(ZV_KERNEL_TSAN)
  file(GLOB zv_kernel_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/guest/kernel/*.cpp)
  add_executable(test_kernel_stress_tsan ${CMAKE_CURRENT_LIST_DIR}/test_kernel_stress.cpp ${zv_kernel_sources}
    "$<FILTER:$<TARGET_OBJECTS:zv_guest>,EXCLUDE,/guest/kernel/[^/]*\\.o$>")
  target_compile_options(test_kernel_stress_tsan PRIVATE -fsanitize=thread)
  target_link_options(test_kernel_stress_tsan PRIVATE -fsanitize=thread)
  set_target_properties(test_kernel_stress_tsan PROPERTIES ENABLE_EXPORTS ON)
  get_target_property(zv_guest_links zv_guest LINK_LIBRARIES)
  target_link_libraries(test_kernel_stress_tsan PRIVATE ${zv_guest_links} zv_nvn zv_vk zv_frame zv_media GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(test_kernel_stress_tsan PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_kernel_stress_tsan DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "test_kernel_stress_tsan."
    PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# In the main build: the same test from the ThreadSanitizer build that scripts/test.sh makes beside
# this one (skipped when it is not there).
if(NOT ZV_KERNEL_TSAN AND NOT ZV_SANITIZE)
  add_test(NAME kernel_stress_under_tsan
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/tsan_kernel_stress.sh ${CMAKE_BINARY_DIR}-tsan)
  set_tests_properties(kernel_stress_under_tsan PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
