# The connection's kept prepared statements and its deferred search rows.
corvane_test(db_reuse_tests ${CMAKE_CURRENT_LIST_DIR}/db_reuse_test.cpp)
target_link_libraries(db_reuse_tests PRIVATE corvane_store)
