# The analytics client: its own target, since it stands on the HTTP clients and the JSON
# records, which link this folder's library themselves.
add_library(ga STATIC ${CMAKE_CURRENT_LIST_DIR}/GA.cpp)
target_include_directories(ga PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ga PUBLIC common http json platform_os norvane_settings)
