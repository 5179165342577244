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
