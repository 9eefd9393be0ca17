# Warnings on everywhere; sanitizers chosen with NORVANE_SANITIZE.
option(NORVANE_WERROR "Treat warnings as errors" OFF)
set(NORVANE_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")

add_compile_options(-Wall -Wextra)
if(NORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(NORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NORVANE_SANITIZE STREQUAL "thread")
  # Boost.Asio fences its queues; TSan cannot model fences and says so for every one.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT NORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# norvane_library(<name> [EXCLUDE <files...>])
# A static library of the *.cpp files in the current folder (tests excluded), with the
# tree's include roots. Every *.cmake file beside it is then included, so that each unit
# can add its own link libraries or extra targets without editing a shared list.
function(norvane_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads norvane_settings)
endfunction()

# Includes every *.cmake fragment of the current folder, in name order.
macro(norvane_include_fragments)
  file(GLOB _nv_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _nv_fragments)
  foreach(_nv_f IN LISTS _nv_fragments)
    include(${_nv_f})
  endforeach()
endmacro()
