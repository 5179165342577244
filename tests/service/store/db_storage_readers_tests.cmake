# Reads beside writes: pages read at once, readers in parallel with a writer, reads that wait for no write.
corvane_test(db_storage_readers_tests ${CMAKE_CURRENT_LIST_DIR}/db_storage_readers_test.cpp)
target_link_libraries(db_storage_readers_tests PRIVATE corvane_store corvane_core)
target_compile_definitions(db_storage_readers_tests PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
set_target_properties(db_storage_readers_tests PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(db_storage_readers_tests PRIVATE -Wl,--disable-new-dtags)
add_dependencies(db_storage_readers_tests vpn_api vpnsim)
