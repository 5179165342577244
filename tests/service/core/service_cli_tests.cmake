# Black-box tests of corvane_service's command line and start-up exit codes. The
# stand-in VPN libraries are built once per fault, each as libvpn_api.so in a
# folder of its own.
set(fake_vpn_root ${CMAKE_CURRENT_BINARY_DIR}/fake_vpn)
foreach(variant null_vpn null_mail null_encryption no_encryption_entry)
  set(target fake_vpn_${variant})
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_vpn_library.cpp)
  string(TOUPPER ${variant} define)
  target_compile_definitions(${target} PRIVATE FAKE_${define})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME vpn_api
    LIBRARY_OUTPUT_DIRECTORY ${fake_vpn_root}/${variant})
  list(APPEND fake_vpn_targets ${target})
endforeach()

corvane_test(service_cli_tests ${CMAKE_CURRENT_LIST_DIR}/service_cli_tests.cpp)
target_include_directories(service_cli_tests PRIVATE ${PROJECT_SOURCE_DIR}/service)
target_compile_definitions(service_cli_tests PRIVATE
  CORVANE_SERVICE_BINARY="$<TARGET_FILE:corvane_service>"
  REAL_VPN_LIBRARY="$<TARGET_FILE:vpn_api>"
  FAKE_VPN_ROOT="${fake_vpn_root}")
if(CORVANE_SANITIZE)
  target_compile_definitions(service_cli_tests PRIVATE CORVANE_SANITIZED_BUILD)
endif()
add_dependencies(service_cli_tests corvane_service vpn_api ${fake_vpn_targets})
