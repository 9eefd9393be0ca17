# The signing tool's command line and exit codes.
norvane_add_test(norvane_sign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignTool-test.cpp
  LIBS platform_os test_pki)
add_dependencies(norvane_sign_test norvane-sign)
