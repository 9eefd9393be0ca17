# The task runner and the manager need the engine; the transfer tests need real nginx and
# the in-process server.
if(TARGET platform_multidl)
  norvane_add_test(download_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadManager-test.cpp
    LIBS download test_nginx test_http_server OpenSSL::Crypto)
endif()
