# Migration: input checks, stages, manager, controller and the --migrate command line.
function(corvane_migration_test name)
  corvane_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE corvane_migration old_db_writer SQLiteCpp SQLite::SQLite3)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  target_compile_definitions(${name} PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
  # The VPN library is bound by its file name alone (see the crypto tests).
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
  target_link_options(${name} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${name} vpn_api vpnsim)
endfunction()

corvane_migration_test(migration_check_tests ${CMAKE_CURRENT_LIST_DIR}/migration_check_tests.cpp)
corvane_migration_test(migration_manager_tests ${CMAKE_CURRENT_LIST_DIR}/migration_manager_tests.cpp)
corvane_migration_test(migration_controller_tests ${CMAKE_CURRENT_LIST_DIR}/migration_controller_tests.cpp)
corvane_migration_test(migration_cli_tests ${CMAKE_CURRENT_LIST_DIR}/migration_cli_tests.cpp)
target_compile_definitions(migration_cli_tests PRIVATE CORVANE_SERVICE_BINARY="$<TARGET_FILE:corvane_service>")
add_dependencies(migration_cli_tests corvane_service)
