# testsupport::TestHttpServer: the in-process HTTP/HTTPS server.
add_library(test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/TestHttpServer.cpp)
target_include_directories(test_http_server PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_http_server PUBLIC platform_os test_pki OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
norvane_add_test(test_http_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestHttpServer-test.cpp
  LIBS test_http_server)
