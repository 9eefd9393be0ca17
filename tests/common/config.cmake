# The configuration tables, zip extraction and process control, with the shipped
# configuration as the built downloader embeds it.
norvane_add_test(config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LanguageManager-test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ZipExtract-test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ProcessUtils-test.cpp
  LIBS common test_zip)
add_dependencies(config_test norvane-setup norvane-argv-recorder)
target_compile_definitions(config_test PRIVATE
  NORVANE_ARGV_RECORDER="$<TARGET_FILE:norvane-argv-recorder>")

# The toolkit's zip reader; its tests sit here until platform/ui has a test folder.
norvane_add_test(platform_ui_zip_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/ui/zip/ZipArchive-test.cpp
  LIBS platform_ui_zip test_zip)
