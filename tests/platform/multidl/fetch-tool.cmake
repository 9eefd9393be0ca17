# norvane-fetch's command line, progress line and side files.
norvane_add_test(norvane_fetch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FetchTool-test.cpp
  LIBS multidl_testutil test_http_server)
add_dependencies(norvane_fetch_test norvane-fetch)
