# Smoke tests of the dependencies built from Debian's source packages (cmake/deps.cmake): each
# links the dependency it checks directly, not through the runtime's libraries.
target_link_libraries(test_deps_sdl3 PRIVATE SDL3::SDL3)
# Where the set-up installed SDL: the test checks the program really loads that library.
get_filename_component(_zv_sdl3_libdir "${ZV_SDL3_DIR}/../.." ABSOLUTE)
target_compile_definitions(test_deps_sdl3 PRIVATE ZV_SDL3_LIBDIR="${_zv_sdl3_libdir}")
target_link_libraries(test_deps_sdl3_display PRIVATE zv_imgui Vulkan::Vulkan)
target_link_libraries(test_deps_imgui PRIVATE zv_imgui)
target_link_libraries(test_deps_vma PRIVATE zv_vma)
