# The runtime's libraries by floor, lowest first. A library links only libraries below it, so the
# link dependencies never loop and a lower floor never calls up: what it needs from above is handed
# down by registration. Both halves are checked here: the declared links at configure time, and
# the calls by linking each library whole with only its declared links (zv_floor_<library>), which
# fails on a call up the floors.
set(ZV_FLOORS zv_plat zv_translator zv_core zv_gamefiles zv_guest zv_media zv_frame zv_ui zv_nvn zv_vk zv_menu zv_boot)

set(zv_below "")
foreach(lib ${ZV_FLOORS})
  # The library's own links to the floors below, and theirs.
  get_target_property(zv_deps ${lib} LINK_LIBRARIES)
  get_target_property(zv_interface_deps ${lib} INTERFACE_LINK_LIBRARIES)
  list(APPEND zv_deps ${zv_interface_deps})
  list(REMOVE_DUPLICATES zv_deps)
  set(zv_own_${lib} "")
  foreach(dep ${zv_deps})
    if(dep IN_LIST ZV_FLOORS)
      if(NOT dep IN_LIST zv_below)
        message(FATAL_ERROR "${lib} links ${dep}, which is not on a floor below it")
      endif()
      # With what that library links in turn: an object library's objects come only with a direct
      # link.
      list(APPEND zv_own_${lib} ${dep} ${zv_own_${dep}})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES zv_own_${lib})

  add_executable(zv_floor_${lib} ${CMAKE_SOURCE_DIR}/cmake/floor_main.cpp)
  get_target_property(zv_type ${lib} TYPE)
  if(zv_type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(zv_floor_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>" ${zv_own_${lib}})
  else()
    # An object library's objects are all linked; those of the object libraries below it only when
    # named here.
    target_link_libraries(zv_floor_${lib} PRIVATE ${lib} ${zv_own_${lib}})
  endif()
  list(APPEND zv_below ${lib})
endforeach()
