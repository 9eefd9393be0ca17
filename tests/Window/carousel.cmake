# The banner carousel: its helpers against the in-process servers, and the window on the
# headless host with the list behind a local proxy.
norvane_window_test(carousel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarouselFetch-test.cpp ${CMAKE_CURRENT_LIST_DIR}/Carousel-test.cpp
  LIBS test_http_server test_pki OpenSSL::Crypto)
