# The iOS export's tests run from a folder of their own: beside them lie the stand-in generator,
# the game-library sources and a stand-in "zig/zig" (the iOS target needs Zig, and the host build
# tests beside the other programs must keep using clang). The iOS linker comes from the kits the
# tests make, or through YQVUZURA_IOS_LD.
set(ZV_IOS_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/ios)
zv_gamebuild_resources(${ZV_IOS_TEST_DIR} zv_iosexport_test_resources)
set(ZV_IOS_FAKES ${CMAKE_SOURCE_DIR}/tests/fixtures/ios_tools)
add_custom_command(OUTPUT ${ZV_IOS_TEST_DIR}/zig/zig
  COMMAND ${CMAKE_COMMAND} -E copy ${ZV_IOS_FAKES}/fake_zig.sh ${ZV_IOS_TEST_DIR}/zig/zig
  DEPENDS ${ZV_IOS_FAKES}/fake_zig.sh)
add_custom_target(zv_iosexport_fake_zig DEPENDS ${ZV_IOS_TEST_DIR}/zig/zig)

zv_test(test_iosexport SOURCES ${CMAKE_CURRENT_LIST_DIR}/ios/test_iosexport.cpp
  LIBS ${ZV_RUNTIME_LIBS} ${ZV_MINIZIP_LINK_LIBRARIES} util)
set_target_properties(test_iosexport PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZV_IOS_TEST_DIR})
add_dependencies(test_iosexport zv_iosexport_test_resources zv_iosexport_fake_zig zv_sample_game zorvrecomp)
target_compile_definitions(test_iosexport PRIVATE ZV_SAMPLE_GAME_DIR="${ZV_SAMPLE_GAME_DIR}"
  ZV_IOS_FAKE_LD="${ZV_IOS_FAKES}/fake_ld.sh" ZV_ZORVRECOMP="$<TARGET_FILE:zorvrecomp>")
