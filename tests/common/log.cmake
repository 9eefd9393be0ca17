norvane_add_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/Log-test.cpp LIBS common)
