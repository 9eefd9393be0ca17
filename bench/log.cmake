# bench-log: the cost of one LogPrintfA record against fprintf+fflush of the same line.
add_executable(bench-log ${CMAKE_CURRENT_LIST_DIR}/log/LogBench.cpp)
target_link_libraries(bench-log PRIVATE common)
