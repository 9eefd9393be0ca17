if(TARGET platform_multidl)
  norvane_add_test(download_driver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpDownload-test.cpp
    LIBS download test_nginx test_http_server OpenSSL::Crypto)
  # The first half of the resume across processes.
  add_executable(download_stop_helper ${CMAKE_CURRENT_LIST_DIR}/DownloadStopHelper.cpp)
  target_link_libraries(download_stop_helper PRIVATE download)
  set_target_properties(download_stop_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(download_driver_test download_stop_helper)
endif()
