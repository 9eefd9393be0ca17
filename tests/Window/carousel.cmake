# The banner carousel against the in-process servers, on the headless host.
norvane_window_test(carousel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarouselFetch-test.cpp
  LIBS test_http_server test_pki OpenSSL::Crypto)
