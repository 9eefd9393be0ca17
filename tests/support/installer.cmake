# norvane-test-installer: plays the maker's installer (and the product it installs).
add_executable(norvane-test-installer ${CMAKE_CURRENT_LIST_DIR}/test-installer/TestInstaller.cpp)
norvane_add_test(test_installer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestInstaller-test.cpp
  LIBS platform_os)
add_dependencies(test_installer_test norvane-test-installer)
