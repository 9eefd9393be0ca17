# The task runner moves finished files with Boost.Filesystem; the tasks run on the
# multi-connection engine and the size query on the WinHTTP request class.
target_link_libraries(download PUBLIC Boost::filesystem Boost::system)
foreach(dep platform_multidl tool)
  if(TARGET ${dep})
    target_link_libraries(download PUBLIC ${dep})
  endif()
endforeach()
