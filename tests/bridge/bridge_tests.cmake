# libcorvane.so loaded with dlopen from the lib folder, as the GUI does, against
# the real corvane_service (and, for the event order and a hung service, a
# server in the test process built on the service's own event streams).
corvane_test(bridge_tests ${CMAKE_CURRENT_LIST_DIR}/bridge_tests.cpp)
target_include_directories(bridge_tests PRIVATE ${PROJECT_SOURCE_DIR}/bridge ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bridge_tests PRIVATE corvane_api_server ${CMAKE_DL_LIBS})
target_compile_definitions(bridge_tests PRIVATE CORVANE_BUILT_LIB_DIR="${CORVANE_LIB_DIR}")
if(CORVANE_SANITIZE)
  target_compile_definitions(bridge_tests PRIVATE CORVANE_SANITIZED_BUILD)
endif()
add_dependencies(bridge_tests corvane corvane_service vpn_api vpnsim)
