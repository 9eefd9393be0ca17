# testsupport::Pki(): certificates made at test time.
add_library(test_pki STATIC ${CMAKE_CURRENT_LIST_DIR}/TestPki.cpp)
target_include_directories(test_pki PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_pki PUBLIC OpenSSL::SSL OpenSSL::Crypto)
norvane_add_test(test_pki_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestPki-test.cpp LIBS test_pki)
