# Attachment file store, with encrypted attachments through the real VPN library.
corvane_test(attachments_storage_tests ${CMAKE_CURRENT_LIST_DIR}/attachments_storage_tests.cpp)
target_link_libraries(attachments_storage_tests PRIVATE corvane_store corvane_core)
target_compile_definitions(attachments_storage_tests PRIVATE CORVANE_VPNSIM_TOOL="$<TARGET_FILE:vpnsim>")
set_target_properties(attachments_storage_tests PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(attachments_storage_tests PRIVATE -Wl,--disable-new-dtags)
add_dependencies(attachments_storage_tests vpn_api vpnsim)
