norvane_add_test(profile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/Profile-test.cpp LIBS platform_os)
