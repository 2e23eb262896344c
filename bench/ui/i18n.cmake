# The interface text benchmark measures the interface kit, which is not one of the runtime's libraries.
if(TARGET bench_i18n)
  target_link_libraries(bench_i18n PRIVATE zv_ui)
endif()
if(TARGET bench_widgets)
  target_link_libraries(bench_widgets PRIVATE zv_ui)
endif()
