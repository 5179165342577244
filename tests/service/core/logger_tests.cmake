corvane_test(logger_tests ${CMAKE_CURRENT_LIST_DIR}/logger_tests.cpp)
target_link_libraries(logger_tests PRIVATE corvane_core)

corvane_test(file_utils_tests ${CMAKE_CURRENT_LIST_DIR}/file_utils_tests.cpp)
target_link_libraries(file_utils_tests PRIVATE corvane_core)
