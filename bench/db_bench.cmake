add_executable(db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
corvane_warnings(db_bench)
target_link_libraries(db_bench PRIVATE corvane_store)
