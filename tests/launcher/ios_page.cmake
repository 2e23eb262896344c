# The iOS page headless (a Dear ImGui context without a window) with a stand-in launcher host.
zv_test(test_ios_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ios_page.cpp LIBS zv_launcher ${ZV_RUNTIME_LIBS})
