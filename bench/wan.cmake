# bench/wan/bench-wan (a script, run by hand as root) preloads this into the emulated wire.
add_library(bench-wan-sockbuf MODULE ${CMAKE_CURRENT_LIST_DIR}/wan/SocketBuffers.c)
target_link_libraries(bench-wan-sockbuf PRIVATE ${CMAKE_DL_LIBS})
