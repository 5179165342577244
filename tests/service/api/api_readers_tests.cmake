# The real daemon: a call that holds the store delays no other client.
corvane_test(api_readers_tests ${CMAKE_CURRENT_LIST_DIR}/api_readers_tests.cpp)
target_link_libraries(api_readers_tests PRIVATE corvane_proto)
target_include_directories(api_readers_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(api_readers_tests PRIVATE CORVANE_LIB_DIR_DEFAULT="${CORVANE_LIB_DIR}")
if(CORVANE_SANITIZE)
  target_compile_definitions(api_readers_tests PRIVATE CORVANE_SANITIZED_BUILD)
endif()
add_dependencies(api_readers_tests corvane_service vpn_api vpnsim)
