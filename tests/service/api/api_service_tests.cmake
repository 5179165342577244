# Black-box tests of the gRPC service: the real corvane_service daemon over a
# private unix socket, with private vpnsim networks.
corvane_test(api_service_tests ${CMAKE_CURRENT_LIST_DIR}/api_service_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_mail_tests.cpp)
target_link_libraries(api_service_tests PRIVATE corvane_proto old_db_writer)
target_include_directories(api_service_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(api_service_tests PRIVATE CORVANE_LIB_DIR_DEFAULT="${CORVANE_LIB_DIR}")
if(CORVANE_SANITIZE)
  target_compile_definitions(api_service_tests PRIVATE CORVANE_SANITIZED_BUILD)
endif()
add_dependencies(api_service_tests corvane_service vpn_api vpnsim)
