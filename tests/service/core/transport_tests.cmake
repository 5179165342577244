# The transport, run against the real VPN library and a real mail store; transport_peer is the
# second node of the exchange tests.
add_executable(transport_peer ${CMAKE_CURRENT_LIST_DIR}/transport_peer.cpp)
corvane_warnings(transport_peer)
target_link_libraries(transport_peer PRIVATE corvane_store corvane_core)
set_target_properties(transport_peer PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(transport_peer PRIVATE -Wl,--disable-new-dtags)
add_dependencies(transport_peer vpn_api)

function(corvane_transport_test name)
  corvane_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE corvane_store corvane_core)
  target_compile_definitions(${name} PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>"
                                             CORVANE_TRANSPORT_PEER="$<TARGET_FILE:transport_peer>")
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
  target_link_options(${name} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${name} vpn_api vpnsim transport_peer)
endfunction()

corvane_transport_test(transport_tests ${CMAKE_CURRENT_LIST_DIR}/transport_tests.cpp)
corvane_transport_test(transport_hostile_tests ${CMAKE_CURRENT_LIST_DIR}/transport_hostile_tests.cpp)
corvane_transport_test(transport_exchange_tests ${CMAKE_CURRENT_LIST_DIR}/transport_exchange_tests.cpp)
