# Writer of old-edition directories: a library for tests, a tool for benchmarks.
add_library(old_db_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/old_db_writer.cpp)
corvane_warnings(old_db_writer)
target_include_directories(old_db_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(old_db_writer PUBLIC SQLiteCpp SQLite::SQLite3 fmt::fmt)

add_executable(old_db_generator ${CMAKE_CURRENT_LIST_DIR}/old_db_generator.cpp)
corvane_warnings(old_db_generator)
target_link_libraries(old_db_generator PRIVATE old_db_writer)

corvane_test(old_store_tests
  ${CMAKE_CURRENT_LIST_DIR}/old_version_db_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/old_version_storage_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/old_db_generator_tests.cpp)
target_link_libraries(old_store_tests PRIVATE corvane_migration old_db_writer)
target_compile_definitions(old_store_tests PRIVATE OLD_DB_GENERATOR_PATH="$<TARGET_FILE:old_db_generator>")
add_dependencies(old_store_tests old_db_generator)
