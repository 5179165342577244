corvane_test(cp1251_tests ${CMAKE_CURRENT_LIST_DIR}/cp1251_tests.cpp)
target_link_libraries(cp1251_tests PRIVATE corvane_core)
