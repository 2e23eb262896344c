# The back end benchmark links Dear ImGui's stock Vulkan back end as its reference; it is the
# dependency's own file, so its warnings are not ours.
if(TARGET bench_imgui_backend)
  target_sources(bench_imgui_backend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/imgui_stock_vk.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/imgui_stock_vk.cpp PROPERTIES COMPILE_OPTIONS "-w")
endif()
