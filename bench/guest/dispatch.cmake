# The dispatch benchmark compares two tight loops whose speed on some processors depends on how
# their bodies fall across 64-byte lines; aligning every loop makes runs comparable across builds.
if(TARGET bench_dispatch)
  target_compile_options(bench_dispatch PRIVATE -falign-loops=64)
endif()
