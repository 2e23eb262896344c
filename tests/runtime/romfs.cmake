# Fuzz target of the romfs image parser under AddressSanitizer, on host buffers only. Built like
# the loader's (loader.cmake decides whether clang's libFuzzer is there); CTest runs a bounded
# number of inputs.
add_executable(fuzz_romfs
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_romfs.cpp
  ${CMAKE_SOURCE_DIR}/runtime/fs_romfs.cpp
  ${CMAKE_SOURCE_DIR}/runtime/fatal_romfs.cpp
  ${CMAKE_SOURCE_DIR}/runtime/log.cpp
  ${CMAKE_SOURCE_DIR}/runtime/plat_mem.cpp
  ${CMAKE_SOURCE_DIR}/runtime/plat_file.cpp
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
