corvane_test(api_server_tests ${CMAKE_CURRENT_LIST_DIR}/api_server_tests.cpp)
target_link_libraries(api_server_tests PRIVATE corvane_api_server)
target_compile_definitions(api_server_tests PRIVATE CORVANE_LIB_DIR_DEFAULT="${CORVANE_LIB_DIR}")
# The service's Core binds libvpn_api.so from the build's library folder; an
# RPATH (not RUNPATH) also reaches the sanitizer runtime's dlopen.
set_target_properties(api_server_tests PROPERTIES BUILD_RPATH "${CORVANE_LIB_DIR}")
target_link_options(api_server_tests PRIVATE -Wl,--disable-new-dtags)
add_dependencies(api_server_tests vpn_api)
