# bench-engine: the download engine against aria2c, axel and curl on real nginx (run by hand).
if(TARGET test_nginx)
  add_executable(bench-engine ${CMAKE_CURRENT_LIST_DIR}/engine/BenchEngine.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/engine/PacingProxy.cpp)
  target_include_directories(bench-engine PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench-engine PRIVATE test_nginx platform_multidl Threads::Threads
                                           OpenSSL::Crypto)
  add_dependencies(bench-engine norvane-fetch)
endif()
