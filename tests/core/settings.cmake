# A fuzz target of the settings file reader (see zv_fuzz): built from the host-buffer parts alone.
zv_fuzz(fuzz_settings RUNS 50000 MAX_LEN 4096
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp
          ${CMAKE_SOURCE_DIR}/core/settings.cpp
          ${CMAKE_SOURCE_DIR}/media/bind_settings.cpp
          ${CMAKE_SOURCE_DIR}/media/bind_register.cpp
          ${CMAKE_SOURCE_DIR}/media/bind_tables.cpp
          ${CMAKE_SOURCE_DIR}/plat/plat_durable.cpp
          ${CMAKE_SOURCE_DIR}/plat/log.cpp)
target_link_libraries(fuzz_settings PRIVATE SDL3::SDL3)
