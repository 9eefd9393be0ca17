norvane_add_test(download_history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Bencode-test.cpp ${CMAKE_CURRENT_LIST_DIR}/DownloadHistory-test.cpp
  LIBS download)
