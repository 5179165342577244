corvane_test(db_tests
  ${CMAKE_CURRENT_LIST_DIR}/db_schema_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_statements_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_search_walk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_sort_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_folder_counts_test.cpp)
target_link_libraries(db_tests PRIVATE corvane_store)
