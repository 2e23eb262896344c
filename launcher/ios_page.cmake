# The iOS page (kit and folder choice, the export worker, the folder reveal).
target_sources(zv_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ios_page.cpp)
