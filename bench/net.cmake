# bench-net-download: CWinHttpRequest::DownloadToFile against curl -o, one 256 MiB body
# from real nginx over HTTPS on loopback. Run by hand: build/bin/bench-net-download
add_executable(bench-net-download ${CMAKE_CURRENT_LIST_DIR}/net/DownloadBench.cpp)
target_include_directories(bench-net-download PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench-net-download PRIVATE tool test_nginx)
