# The launcher's benchmark links the launcher and Dear ImGui (the busy overlay's frame).
if(TARGET bench_launcher)
  target_link_libraries(bench_launcher PRIVATE zv_launcher)
endif()
