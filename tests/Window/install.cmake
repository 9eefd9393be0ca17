# The silent installation and the finish, with signed test installers.
norvane_add_installer_test(window_install_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowInstall-test.cpp
  LIBS window platform_ui_headless platform_trust test_pki test_zip)
norvane_add_resources(window_install_test
  VERSION 1 ${NORVANE_VERSION_BLOCK_FILE}
  ICON 101 ${NORVANE_ICON_FILE}
  ZIPRES 104 ${NORVANE_SKIN_ZIP}
  RCDATA 105 ${NORVANE_CONFIG_ZIP}
  RCDATA 106 ${NORVANE_DOMAIN_FILE})
target_compile_definitions(window_install_test PRIVATE NORVANE_WINDOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
