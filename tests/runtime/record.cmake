# The recorder's behaviour tests again with the recorder off (decided once per process).
zv_test(test_record_behaviour_off SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_record_behaviour.cpp LIBS ${ZV_RUNTIME_LIBS})
target_compile_definitions(test_record_behaviour_off PRIVATE REC_TEST_OFF=1)
