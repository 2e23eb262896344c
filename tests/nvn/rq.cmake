# The reboot test runs the real program on the sample game folders that tests/boot/boot.cmake
# lays out.
add_dependencies(test_rq_reboot_display zv_boot_games zorvrecomp)
target_compile_definitions(test_rq_reboot_display PRIVATE ZV_BOOT_GAMES_DIR="${CMAKE_BINARY_DIR}/tests/boot"
                                                          ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>")

# The render-queue tests a second time with the render thread off (every item runs on its caller).
gtest_discover_tests(test_rq DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "test_rq_nothread."
  PROPERTIES ENVIRONMENT "YQVUZURA_RENDER_THREAD=0")

# And under ThreadSanitizer, with the kernel's stress test (-DZV_KERNEL_TSAN=ON), both modes: the
# queue's sources and the test are instrumented (and linked first: the test's fakes win), the rest
# of the runtime is linked as built.
if(ZV_KERNEL_TSAN)
  file(GLOB zv_rq_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/nvn/rq*.cpp)
  add_library(test_rq_tsan_own OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_rq.cpp ${zv_rq_sources})
  target_compile_options(test_rq_tsan_own PRIVATE -fsanitize=thread)
  target_link_libraries(test_rq_tsan_own PUBLIC zv_guest zv_gamefiles zv_core zv_plat GTest::gtest)
  target_compile_definitions(test_rq_tsan_own PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_executable(test_rq_tsan "$<FILTER:$<TARGET_OBJECTS:zv_nvn>,EXCLUDE,/rq[^/]*\\.o$>")
  target_link_options(test_rq_tsan PRIVATE -fsanitize=thread -Wl,--allow-multiple-definition)
  set_target_properties(test_rq_tsan PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_rq_tsan PRIVATE test_rq_tsan_own zv_media zv_guest zv_gamefiles zv_vk zv_frame zv_core zv_plat
                        GTest::gtest GTest::gtest_main Threads::Threads)
  foreach(mode "" "YQVUZURA_RENDER_THREAD=0")
    if(mode)
      set(prefix "test_rq_tsan_nothread.")
    else()
      set(prefix "test_rq_tsan.")
    endif()
    gtest_discover_tests(test_rq_tsan DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX ${prefix}
      PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1;${mode}")
  endforeach()
endif()

# In the main build: the ThreadSanitizer build of these tests that scripts/test.sh makes beside this
# one, in both modes (skipped when it is not there).
if(NOT ZV_SANITIZE AND NOT ZV_KERNEL_TSAN)
  foreach(mode "on|" "off|YQVUZURA_RENDER_THREAD=0")
    string(REPLACE "|" ";" parts "${mode}")
    list(GET parts 0 suffix)
    list(LENGTH parts n)
    set(env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
    if(n GREATER 1)
      list(GET parts 1 extra)
      if(extra)
        set(env "${env};${extra}")
      endif()
    endif()
    set(path ${CMAKE_BINARY_DIR}-tsan/tests/nvn/test_rq_tsan)
    add_test(NAME rq_under_tsan_render_thread_${suffix}
      COMMAND sh -c "if [ -x '${path}' ]; then exec '${path}'; else echo 'no ${path} (scripts/test.sh makes it)'; exit 77; fi")
    set_tests_properties(rq_under_tsan_render_thread_${suffix} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
      ENVIRONMENT "${env}")
  endforeach()
endif()
