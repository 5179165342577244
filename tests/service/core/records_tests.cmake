corvane_test(records_test
  ${CMAKE_CURRENT_LIST_DIR}/letter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp)
target_link_libraries(records_test PRIVATE corvane_core)

corvane_test(eventful_test ${CMAKE_CURRENT_LIST_DIR}/eventful_test.cpp)
target_link_libraries(eventful_test PRIVATE corvane_core)
