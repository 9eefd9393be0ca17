# testsupport::MakeZip(): zip archives made in memory, entries in the order given.
pkg_check_modules(NORVANE_TEST_MINIZIP REQUIRED IMPORTED_TARGET minizip)
add_library(test_zip STATIC ${CMAKE_CURRENT_LIST_DIR}/TestZip.cpp)
target_include_directories(test_zip PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_zip PUBLIC PkgConfig::NORVANE_TEST_MINIZIP)
