# testsupport::NginxServer: a real nginx on 127.0.0.1 for tests.
add_library(test_nginx STATIC ${CMAKE_CURRENT_LIST_DIR}/NginxServer.cpp)
target_include_directories(test_nginx PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_nginx PUBLIC test_pki)
norvane_add_test(test_nginx_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NginxServer-test.cpp
  LIBS test_nginx)
