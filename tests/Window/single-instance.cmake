# The single-instance lock and the raise request, between processes of one and of several
# users.
norvane_add_test(window_single_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstance-test.cpp LIBS window)
