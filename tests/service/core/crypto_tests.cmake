# Address book, status controller and encryption, run against the real VPN library.
function(corvane_vpn_test name)
  corvane_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE corvane_core)
  target_compile_definitions(${name} PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
  # The library is bound by its file name alone. An old-style RPATH, unlike RUNPATH, also serves
  # a dlopen that the sanitizer runtime makes on the tests' behalf.
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
  target_link_options(${name} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${name} vpn_api vpnsim)
endfunction()

corvane_vpn_test(status_tests ${CMAKE_CURRENT_LIST_DIR}/status_tests.cpp)
corvane_vpn_test(addrbook_tests ${CMAKE_CURRENT_LIST_DIR}/addrbook_tests.cpp)
corvane_vpn_test(encryption_provider_tests ${CMAKE_CURRENT_LIST_DIR}/encryption_provider_tests.cpp)
corvane_vpn_test(encryption_manager_tests ${CMAKE_CURRENT_LIST_DIR}/encryption_manager_tests.cpp)
