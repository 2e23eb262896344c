# Targets for the dependencies built from Debian's source packages by scripts/deps/build-sources.sh:
#   SDL3::SDL3  SDL 3.2, a shared library in the cache prefix (found at run time through the
#               build tree's RPATH, which CMake sets from the imported target's location)
#   zv_imgui    Dear ImGui 1.92 with its SDL3 platform back end, compiled here from the patched tree
#   zv_vma      Vulkan Memory Allocator 3.2 (header only) with the Vulkan loader
# The script writes the file named by ZV_DEPS_FILE (included before this one) with the paths.

if(NOT DEFINED ZV_SDL3_DIR)
  # A configure without -DZV_DEPS_FILE still finds the set-up's file where the script puts it.
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_zv_deps_default "$ENV{XDG_CACHE_HOME}/zorv-vuvavu/deps/deps.cmake")
  else()
    set(_zv_deps_default "$ENV{HOME}/.cache/zorv-vuvavu/deps/deps.cmake")
  endif()
  if(EXISTS "${_zv_deps_default}")
    include("${_zv_deps_default}")
  endif()
endif()
if(NOT DEFINED ZV_SDL3_DIR OR NOT DEFINED ZV_IMGUI_DIR OR NOT DEFINED ZV_VMA_INCLUDE_DIR)
  message(FATAL_ERROR "SDL3, Dear ImGui and VMA are not built yet: run scripts/setup.sh, then "
    "configure with -DZV_DEPS_FILE=<cache folder>/zorv-vuvavu/deps/deps.cmake")
endif()

# The trees were patched with scripts/deps/patches/<name>/*.patch when the script last ran; a patch
# added or changed since then must not be silently missing from the build. Same hash as the
# script's: "<file name> <sha256>\n" per patch in name order, hashed.
foreach(_zv_dep sdl3 imgui vma)
  file(GLOB _zv_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/deps/patches/${_zv_dep}/*.patch")
  set(_zv_list "")
  foreach(_zv_p IN LISTS _zv_patches)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_zv_p}")
    file(SHA256 "${_zv_p}" _zv_h)
    get_filename_component(_zv_n "${_zv_p}" NAME)
    string(APPEND _zv_list "${_zv_n} ${_zv_h}\n")
  endforeach()
  string(SHA256 _zv_h "${_zv_list}")
  string(TOUPPER "${_zv_dep}" _zv_up)
  if(NOT _zv_h STREQUAL "${ZV_${_zv_up}_PATCHES_SHA256}")
    message(FATAL_ERROR "The patches in scripts/deps/patches/${_zv_dep}/ changed since the "
      "dependencies were built: run scripts/setup.sh")
  endif()
endforeach()

find_package(SDL3 3.2 REQUIRED CONFIG PATHS "${ZV_SDL3_DIR}" NO_DEFAULT_PATH)
find_package(Vulkan REQUIRED)

set(_zv_imgui_sources
  imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp backends/imgui_impl_sdl3.cpp)
list(TRANSFORM _zv_imgui_sources PREPEND "${ZV_IMGUI_DIR}/")
add_library(zv_imgui STATIC ${_zv_imgui_sources})
# Its headers are third-party: SYSTEM keeps their warnings out of our -Wall -Wextra builds.
target_include_directories(zv_imgui SYSTEM PUBLIC "${ZV_IMGUI_DIR}" "${ZV_IMGUI_DIR}/backends")
target_link_libraries(zv_imgui PUBLIC SDL3::SDL3)

add_library(zv_vma INTERFACE)
target_include_directories(zv_vma SYSTEM INTERFACE "${ZV_VMA_INCLUDE_DIR}")
target_link_libraries(zv_vma INTERFACE Vulkan::Vulkan)

message(STATUS "Dependencies: SDL ${ZV_SDL3_VERSION}, Dear ImGui ${ZV_IMGUI_VERSION}, VMA ${ZV_VMA_VERSION}")
