norvane_add_test(ga_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GA-test.cpp LIBS ga test_http_server)
