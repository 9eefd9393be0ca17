# Every client against the faults a real server or network can show, one table.
norvane_add_test(http_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientFaults-test.cpp
  LIBS http tool test_http_server)
