# The open and reboot cycles again under ThreadSanitizer and LeakSanitizer, in the sanitizer builds
# that scripts/test.sh makes beside this one:
# - "<build>-tsan" (ZV_KERNEL_TSAN=ON) builds test_audio_cycles_tsan: the audio sources and the test
#   instrumented, the rest of the runtime linked as built;
# - "<build>-lsan" (ZV_SANITIZE=leak) builds test_audio_cycles as it is.
# This build runs both (skipped when they are not there).
if(ZV_KERNEL_TSAN)
  file(GLOB zv_media_tsan_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/media/*.cpp)
  list(APPEND zv_media_tsan_sources ${ZV_HID_SOURCE})
  add_executable(test_audio_cycles_tsan ${CMAKE_CURRENT_LIST_DIR}/test_audio_cycles.cpp ${zv_media_tsan_sources})
  target_compile_options(test_audio_cycles_tsan PRIVATE -fsanitize=thread -O1)
  target_link_options(test_audio_cycles_tsan PRIVATE -fsanitize=thread)
  set_target_properties(test_audio_cycles_tsan PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_audio_cycles_tsan PRIVATE zv_nvn zv_guest zv_gamefiles zv_vk zv_frame zv_core zv_plat SDL3::SDL3
                        GTest::gtest GTest::gtest_main Threads::Threads)
endif()
if(NOT ZV_SANITIZE AND NOT ZV_KERNEL_TSAN)
  foreach(kind "tsan|test_audio_cycles_tsan|TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
               "lsan|test_audio_cycles|LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp")
    string(REPLACE "|" ";" parts "${kind}")
    list(GET parts 0 suffix)
    list(GET parts 1 exe)
    list(GET parts 2 opts)
    set(path ${CMAKE_BINARY_DIR}-${suffix}/tests/media/${exe})
    add_test(NAME audio_cycles_${suffix}
      COMMAND sh -c "if [ -x '${path}' ]; then exec '${path}'; else echo 'no ${path} (scripts/test.sh makes it)'; exit 77; fi")
    set_tests_properties(audio_cycles_${suffix} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "${opts}")
  endforeach()
endif()
