# The WinINet work-alike against the in-process test server.
norvane_add_test(platform_net_wininet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WinInet-test.cpp
  LIBS platform_net test_http_server)
