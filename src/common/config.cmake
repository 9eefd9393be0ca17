# The zip extraction reads archives through the window toolkit's zip reader. Its folder is
# normally taken in by platform/ui; without that, it is taken in here.
if(NOT TARGET platform_ui_zip)
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform/ui/zip ${CMAKE_BINARY_DIR}/platform/ui/zip)
endif()
target_link_libraries(common PUBLIC platform_ui_zip)
