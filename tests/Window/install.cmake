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

# Any window test may stop a process named "norvane-download.tmp" or the product (a close,
# a rejected installer), which would end another test's installer: every test of this
# folder takes turns with the installer tests. The lists of discovered tests exist only
# when CTest reads this folder, so the lock is set then, after every discovery file.
set(_nv_lock_script ${CMAKE_CURRENT_BINARY_DIR}/installer-lock.cmake)
file(WRITE ${_nv_lock_script} [=[
get_cmake_property(_nv_vars VARIABLES)
foreach(_nv_var IN LISTS _nv_vars)
  if(_nv_var MATCHES "_TESTS$" AND NOT "${${_nv_var}}" STREQUAL "")
    set_tests_properties(${${_nv_var}} PROPERTIES RESOURCE_LOCK norvane_installer_processes)
  endif()
endforeach()
]=])
cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_nv_lock_script})
