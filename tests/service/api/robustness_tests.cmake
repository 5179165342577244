# Crash safety (SIGKILL at random moments) and load against the real daemon.
corvane_test(robustness_tests ${CMAKE_CURRENT_LIST_DIR}/crash_safety_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_tests.cpp)
target_link_libraries(robustness_tests PRIVATE corvane_proto old_db_writer SQLite::SQLite3)
target_include_directories(robustness_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(robustness_tests PRIVATE CORVANE_LIB_DIR_DEFAULT="${CORVANE_LIB_DIR}")
if(CORVANE_SANITIZE)
  target_compile_definitions(robustness_tests PRIVATE CORVANE_SANITIZED_BUILD)
endif()
add_dependencies(robustness_tests corvane_service vpn_api vpnsim)
