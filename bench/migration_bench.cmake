# Timed tool: migrates a generated old-edition directory with `corvane_service --migrate`.
if(TARGET old_db_writer)
  add_executable(migration_bench ${CMAKE_CURRENT_LIST_DIR}/migration_bench.cpp)
  corvane_warnings(migration_bench)
  target_link_libraries(migration_bench PRIVATE old_db_writer corvane_store fmt::fmt)
  target_compile_definitions(migration_bench PRIVATE
    CORVANE_SERVICE_BINARY="$<TARGET_FILE:corvane_service>"
    CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
  add_dependencies(migration_bench corvane_service vpn_api vpnsim)
endif()
