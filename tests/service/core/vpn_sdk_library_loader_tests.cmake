# Two stand-ins named libvpn_api.so, each in a folder of its own.
foreach(kind full partial)
  add_library(vpn_api_fake_${kind} SHARED ${CMAKE_CURRENT_LIST_DIR}/vpn_api_fake_library.cpp)
  target_include_directories(vpn_api_fake_${kind} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(vpn_api_fake_${kind} PROPERTIES OUTPUT_NAME vpn_api
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/vpn_api_fake_${kind})
endforeach()
target_compile_definitions(vpn_api_fake_full PRIVATE VPN_FAKE_FULL)

corvane_test(vpn_sdk_library_loader_tests ${CMAKE_CURRENT_LIST_DIR}/vpn_sdk_library_loader_tests.cpp)
target_link_libraries(vpn_sdk_library_loader_tests PRIVATE corvane_core ${CMAKE_DL_LIBS})
target_compile_definitions(vpn_sdk_library_loader_tests PRIVATE
  VPN_FAKE_FULL_PATH="$<TARGET_FILE:vpn_api_fake_full>"
  VPN_FAKE_PARTIAL_PATH="$<TARGET_FILE:vpn_api_fake_partial>")
add_dependencies(vpn_sdk_library_loader_tests vpn_api vpn_api_fake_full vpn_api_fake_partial)
