# The pages benchmark draws the menu's pages in a headless Dear ImGui context (the tests' harness).
if(TARGET bench_pages)
  target_link_libraries(bench_pages PRIVATE zv_menu)
endif()
