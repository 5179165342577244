# gui_bench: the letters page offscreen against the real service; its store
# comes from gui_bench_store, which links the store (the GUI has its own copy
# of the message classes, so the two cannot share one program).
if(TARGET corvane_gui_letters_list AND TARGET corvane_gui_test_support)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  set(CMAKE_AUTOMOC ON)
  add_executable(gui_bench_store ${CMAKE_CURRENT_LIST_DIR}/gui_bench_store.cpp)
  corvane_warnings(gui_bench_store)
  target_link_libraries(gui_bench_store PRIVATE corvane_store fmt::fmt)
  add_executable(gui_bench ${CMAKE_CURRENT_LIST_DIR}/gui_bench.cpp)
  corvane_warnings(gui_bench)
  target_link_libraries(gui_bench PRIVATE corvane_gui_letters_list corvane_gui_test_support Qt6::Test)
  add_dependencies(gui_bench gui_bench_store corvane corvane_service vpn_api vpnsim)
endif()
