norvane_add_test(registry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Registry-test.cpp ${CMAKE_CURRENT_LIST_DIR}/Guid-test.cpp
  LIBS platform_os)
