# The HEAD size query against servers that trickle their answer.
if(TARGET platform_multidl)
  norvane_add_test(download_size_query_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SizeQuery-test.cpp
    LIBS download test_http_server)
endif()
