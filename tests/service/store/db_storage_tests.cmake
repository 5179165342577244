# The mail store over a real database file, with encryption through the real VPN library.
corvane_test(db_storage_tests
  ${CMAKE_CURRENT_LIST_DIR}/db_storage_folders_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_storage_letters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_storage_crypto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_storage_full_disk_test.cpp

  ${CMAKE_CURRENT_LIST_DIR}/db_storage_search_test.cpp)
target_link_libraries(db_storage_tests PRIVATE corvane_store corvane_core)
target_compile_definitions(db_storage_tests PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
set_target_properties(db_storage_tests PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(db_storage_tests PRIVATE -Wl,--disable-new-dtags)
add_dependencies(db_storage_tests vpn_api vpnsim)
