# The socket and WinINet clients against the in-process test server.
norvane_add_test(http_clients_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpSocket-test.cpp ${CMAKE_CURRENT_LIST_DIR}/WininetHttp-test.cpp
  LIBS http test_http_server)
