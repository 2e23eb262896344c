# Small game libraries in the shape of generated code, built with clang (generated code relies on
# guaranteed tail calls), one folder per variant: <build>/tests/guestlib/<variant>/zorvgame.so.
# The tests lay out a game folder around them and write the ".id" files they need.
find_program(ZV_CLANG clang REQUIRED)
set(ZV_GUESTLIB_DIR ${CMAKE_BINARY_DIR}/tests/guestlib)
set(ZV_GUESTLIB_SRC ${CMAKE_CURRENT_LIST_DIR}/guestlib/game.c)
set(ZV_GUESTLIB_OUTPUTS "")
# variant name, then its -D switches
foreach(variant
    "basic"
    "oldversion|-DTABLES_VERSION=2"
    "otherbuild|-DGAME_BUILD_ID=\"FEDCBA9876543210\""
    "notables|-DNO_TABLES"
    "badimport|-DMISSING_IMPORT"
    "bench|-DBENCH_TABLE")
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 variant)
  list(LENGTH parts nparts)
  set(defs "")
  if(nparts GREATER 1)
    list(GET parts 1 defs)
  endif()
  set(out ${ZV_GUESTLIB_DIR}/${variant}/zorvgame.so)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZV_GUESTLIB_DIR}/${variant}
    COMMAND ${ZV_CLANG} -std=c11 -O2 -fPIC -shared -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
            ${defs} -o ${out} ${ZV_GUESTLIB_SRC}
    DEPENDS ${ZV_GUESTLIB_SRC} ${CMAKE_SOURCE_DIR}/guest/code/cpu.h
    COMMENT "Test game library ${variant}"
    VERBATIM)
  list(APPEND ZV_GUESTLIB_OUTPUTS ${out})
endforeach()
add_custom_target(zv_guest_testlibs DEPENDS ${ZV_GUESTLIB_OUTPUTS})

foreach(t test_dispatch test_gamelib test_hle test_sdk test_fnprof)
  if(TARGET ${t})
    add_dependencies(${t} zv_guest_testlibs)
    target_compile_definitions(${t} PRIVATE ZV_GUESTLIB_DIR="${ZV_GUESTLIB_DIR}")
  endif()
endforeach()
if(TARGET test_sdk)
  # Heap wrappers run the game's own SDK functions, found in loaded modules.
  find_library(ZV_LZ4_LIB lz4 REQUIRED)
  target_sources(test_sdk PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/nso_builder.cpp)
  target_link_libraries(test_sdk PRIVATE ${ZV_LZ4_LIB})
endif()
# The dispatch benchmark loads the benchmark variant; bench/ is configured after tests/, so this is
# applied once the whole tree is read. Like the program, it exports its functions to the library.
function(zv_guest_bench_setup)
  if(TARGET bench_dispatch)
    add_dependencies(bench_dispatch zv_guest_testlibs)
    target_compile_definitions(bench_dispatch PRIVATE ZV_GUESTLIB_DIR="${CMAKE_BINARY_DIR}/tests/guestlib")
    set_target_properties(bench_dispatch PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zv_guest_bench_setup)
