corvane_test(proto_tests
  ${CMAKE_CURRENT_LIST_DIR}/schema_layout_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_format_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_definition_tests.cpp)
target_link_libraries(proto_tests PRIVATE corvane_proto)
