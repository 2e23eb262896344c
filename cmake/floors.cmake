# The runtime's libraries by floor, lowest first. A library links only libraries below it, so the
# link dependencies never loop and a lower floor never calls up: what it needs from above is handed
# down by registration. Both halves are checked here: the declared links at configure time, and
# the calls by linking each library whole with only its declared links (zv_floor_<library>), which
# fails on a call up the floors.
#
# A floor may hold several libraries joined by "+": they call one another directly, so each may
# link the others of its floor, and each one's check program links the whole floor. The device
# (zv_vk) and the NVN front end (zv_nvn) share one: the render queue hands work to the executor and
# the present path, which read its command lists, formats and pools and hand it frames.
set(ZV_FLOORS zv_plat zv_translator zv_core zv_gamefiles zv_guest zv_media zv_frame zv_vk+zv_nvn zv_boot)

set(zv_below "")
foreach(floor ${ZV_FLOORS})
  string(REPLACE "+" ";" zv_floor_libs "${floor}")
  # Each library's own links to the floors below, and theirs.
  foreach(lib ${zv_floor_libs})
    get_target_property(zv_deps ${lib} LINK_LIBRARIES)
    get_target_property(zv_interface_deps ${lib} INTERFACE_LINK_LIBRARIES)
    list(APPEND zv_deps ${zv_interface_deps})
    list(REMOVE_DUPLICATES zv_deps)
    set(zv_own_${lib} "")
    foreach(dep ${zv_deps})
      if(dep IN_LIST zv_floor_libs)
        continue()
      endif()
      foreach(other ${ZV_FLOORS})
        string(REPLACE "+" ";" zv_other_libs "${other}")
        if(dep IN_LIST zv_other_libs)
          if(NOT dep IN_LIST zv_below)
            message(FATAL_ERROR "${lib} links ${dep}, which is not on a floor below it")
          endif()
          # With what that library links in turn: an object library's objects come only with a
          # direct link.
          list(APPEND zv_own_${lib} ${dep} ${zv_own_${dep}})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES zv_own_${lib})
  endforeach()
  foreach(lib ${zv_floor_libs})
    # The other libraries of the same floor with their own links below (an object library's
    # objects come only with a direct link), then this library's.
    set(zv_mates ${zv_floor_libs})
    list(REMOVE_ITEM zv_mates ${lib})
    set(zv_mate_links "")
    foreach(mate ${zv_mates})
      list(APPEND zv_mate_links ${zv_own_${mate}})
    endforeach()

    add_executable(zv_floor_${lib} ${CMAKE_SOURCE_DIR}/cmake/floor_main.cpp)
    get_target_property(zv_type ${lib} TYPE)
    if(zv_type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(zv_floor_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>" ${zv_mates} ${zv_own_${lib}}
                            ${zv_mate_links})
    else()
      # An object library's objects are all linked; those of the object libraries below it only when
      # named here.
      target_link_libraries(zv_floor_${lib} PRIVATE ${lib} ${zv_mates} ${zv_own_${lib}} ${zv_mate_links})
    endif()
  endforeach()
  list(APPEND zv_below ${zv_floor_libs})
endforeach()
