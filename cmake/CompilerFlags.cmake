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
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
