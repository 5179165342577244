corvane_test(vpnsim_tests
  ${CMAKE_CURRENT_LIST_DIR}/vpnsim_library_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpnsim_tool_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpnsim_envelope_tests.cpp)
target_link_libraries(vpnsim_tests PRIVATE vpnsim_core Threads::Threads ${CMAKE_DL_LIBS})
# The tests load the built library and run the tool from build/root/lib.
add_dependencies(vpnsim_tests vpn_api vpnsim)
