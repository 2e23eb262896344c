# The loader benchmark builds its modules with the test-side NSO builder and compares with liblz4.
if(TARGET bench_loader AND TARGET zv_test_fixtures)
  target_link_libraries(bench_loader PRIVATE zv_test_fixtures)
endif()
