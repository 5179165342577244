# Core and mass encryption over a real store, the real VPN library and its control tool.
function(corvane_core_vpn_test name)
  corvane_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE corvane_core corvane_store corvane_migration SQLiteCpp)
  target_compile_definitions(${name} PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
  # The library is bound by its file name alone; an old-style RPATH also serves the sanitizer's dlopen.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
  target_link_options(${name} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${name} vpn_api vpnsim)
endfunction()

corvane_core_vpn_test(mass_encryption_tests ${CMAKE_CURRENT_LIST_DIR}/mass_encryption_tests.cpp)

corvane_core_vpn_test(core_tests ${CMAKE_CURRENT_LIST_DIR}/core_tests.cpp)
target_include_directories(core_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/vpnsim)
target_link_libraries(core_tests PRIVATE old_db_writer)

# A second node running a Core of its own, for the exchange between two Cores.
add_executable(core_peer ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp)
corvane_warnings(core_peer)
target_link_libraries(core_peer PRIVATE corvane_core corvane_store corvane_migration)
set_target_properties(core_peer PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(core_peer PRIVATE -Wl,--disable-new-dtags)
add_dependencies(core_peer vpn_api)
target_compile_definitions(core_tests PRIVATE CORVANE_CORE_PEER="$<TARGET_FILE:core_peer>")
add_dependencies(core_tests core_peer)
