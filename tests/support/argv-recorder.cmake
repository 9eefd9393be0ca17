# norvane-argv-recorder: a stand-in installer that records its argument vector.
add_executable(norvane-argv-recorder ${CMAKE_CURRENT_LIST_DIR}/argv-recorder.cpp)
set_target_properties(norvane-argv-recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
