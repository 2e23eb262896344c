# The mixer's reads of the game's sample data under UndefinedBehaviorSanitizer's alignment check,
# in every build (ctest runs it with the rest): the mixer's sources are built into the test with
# the check, which stops the program at the first misaligned read. Host buffers stand in for guest
# memory, so nothing else of the runtime is needed.
add_executable(audren_align
  ${CMAKE_CURRENT_LIST_DIR}/align_audren.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_update.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_mix.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_reverb.cpp
  ${CMAKE_SOURCE_DIR}/media/audren_record.cpp
  ${CMAKE_SOURCE_DIR}/plat/log.cpp)
target_compile_options(audren_align PRIVATE -fsanitize=alignment -fno-sanitize-recover=alignment -g)
target_link_options(audren_align PRIVATE -fsanitize=alignment)
target_link_libraries(audren_align PRIVATE SDL3::SDL3 GTest::gtest GTest::gtest_main Threads::Threads)
add_test(NAME audren_align COMMAND audren_align)
set_tests_properties(audren_align PROPERTIES TIMEOUT 120 ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
