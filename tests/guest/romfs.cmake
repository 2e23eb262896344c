# Fuzz target of the romfs image parser under AddressSanitizer, on host buffers only. Built like
# the loader's (loader.cmake decides whether clang's libFuzzer is there); CTest runs a bounded
# number of inputs.
add_executable(fuzz_romfs
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_romfs.cpp
  ${CMAKE_SOURCE_DIR}/guest/fs/fs_romfs.cpp
  ${CMAKE_SOURCE_DIR}/core/fatal_romfs.cpp
  ${CMAKE_SOURCE_DIR}/plat/log.cpp
  ${CMAKE_SOURCE_DIR}/plat/plat_mem.cpp
  ${CMAKE_SOURCE_DIR}/plat/plat_file.cpp
  ${CMAKE_SOURCE_DIR}/gamebuild/game_version.cpp
  ${CMAKE_SOURCE_DIR}/gamebuild/game_folders.cpp
  ${CMAKE_SOURCE_DIR}/gamebuild/romfs_layout.cpp)
target_compile_definitions(fuzz_romfs PRIVATE ZV_SUPPORTED_BUILD_ID="${ZV_SUPPORTED_BUILD_ID}")
if(ZV_FUZZ_LIBFUZZER)
  target_compile_options(fuzz_romfs PRIVATE -fsanitize=address,undefined,fuzzer -g -O1)
  target_link_options(fuzz_romfs PRIVATE -fsanitize=address,undefined,fuzzer)
  add_test(NAME fuzz_romfs COMMAND fuzz_romfs -runs=100000 -max_len=4096 -seed=1 -max_total_time=45
           -close_fd_mask=2 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz_romfs-)
else()
  target_compile_definitions(fuzz_romfs PRIVATE ZV_FUZZ_DRIVER=1)
  target_compile_options(fuzz_romfs PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                         -fno-omit-frame-pointer -g -O1)
  target_link_options(fuzz_romfs PRIVATE -fsanitize=address,undefined)
  add_test(NAME fuzz_romfs COMMAND fuzz_romfs 20000)
endif()
set_tests_properties(fuzz_romfs PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")

# The romfs reads from several threads again under ThreadSanitizer, in the build scripts/test.sh
# makes with -DZV_KERNEL_TSAN=ON: the romfs storage and its test are instrumented (and linked
# first), the rest of the runtime is linked as built. A lock the concurrent reads need and lack is
# a reported race here even where the plain run cannot see it.
if(ZV_KERNEL_TSAN)
  add_library(test_fs_romfs_tsan_own OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_fs_romfs.cpp
              ${CMAKE_SOURCE_DIR}/guest/fs/fs_romfs.cpp)
  target_compile_options(test_fs_romfs_tsan_own PRIVATE -fsanitize=thread)
  target_link_libraries(test_fs_romfs_tsan_own PUBLIC zv_gamefiles zv_core zv_plat GTest::gtest)
  target_compile_definitions(test_fs_romfs_tsan_own PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_executable(test_fs_romfs_tsan "$<FILTER:$<TARGET_OBJECTS:zv_guest>,EXCLUDE,/fs_romfs\\.cpp\\.o$>")
  target_link_options(test_fs_romfs_tsan PRIVATE -fsanitize=thread)
  set_target_properties(test_fs_romfs_tsan PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(test_fs_romfs_tsan PRIVATE test_fs_romfs_tsan_own zv_boot zv_vk zv_nvn zv_media zv_gamefiles
                        zv_frame zv_core zv_plat GTest::gtest GTest::gtest_main Threads::Threads)
endif()

# In the main build: the concurrent romfs reads from the ThreadSanitizer build that scripts/test.sh
# makes beside this one (skipped when it is not there).
if(NOT ZV_SANITIZE AND NOT ZV_KERNEL_TSAN)
  set(zv_romfs_tsan ${CMAKE_BINARY_DIR}-tsan/tests/guest/test_fs_romfs_tsan)
  add_test(NAME fs_romfs_concurrent_reads_under_tsan
    COMMAND sh -c "if [ -x '${zv_romfs_tsan}' ]; then exec '${zv_romfs_tsan}' --gtest_filter='FsRomfs.Concurrent*'; else echo 'no ${zv_romfs_tsan} (scripts/test.sh makes it)'; exit 77; fi")
  set_tests_properties(fs_romfs_concurrent_reads_under_tsan PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
