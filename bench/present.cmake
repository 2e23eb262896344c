# The benchmark's own tex_present_image stands in for the texture cache's.
if(TARGET bench_present)
  target_link_options(bench_present PRIVATE -Wl,--allow-multiple-definition)
endif()
