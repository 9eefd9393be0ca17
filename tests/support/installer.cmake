# norvane-test-installer: plays the maker's installer (and the product it installs).
add_executable(norvane-test-installer ${CMAKE_CURRENT_LIST_DIR}/test-installer/TestInstaller.cpp)

# norvane_add_installer_test(<name> SOURCES <files...> LIBS <targets...>)
# A test that runs the test installer or a stand-in product. The downloader finds and
# stops such processes by name ("norvane-download.tmp", the product's executable) anywhere
# on the machine, so these tests take turns under one resource lock.
function(norvane_add_installer_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} norvane-test-installer)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
               RESOURCE_LOCK norvane_installer_processes)
endfunction()

norvane_add_installer_test(test_installer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestInstaller-test.cpp
  LIBS platform_os)
