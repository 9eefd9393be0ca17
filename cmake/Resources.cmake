# Resources are packed into one blob (tools/respack) and linked into the
# executable in the ELF section ".norvane_rsrc", where platform/os/Resource.h
# finds them by type and id in any ELF file.

set(NORVANE_VERSION_BLOCK_FILE ${NORVANE_GENERATED_DIR}/version_block.txt)
configure_file(${CMAKE_SOURCE_DIR}/cmake/VersionBlock.txt.in ${NORVANE_VERSION_BLOCK_FILE} @ONLY)

# norvane_add_resources(<target> <TYPE> <ID> <FILE> [<TYPE> <ID> <FILE>]...)
function(norvane_add_resources target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR rem "${n} % 3")
  if(NOT rem EQUAL 0)
    message(FATAL_ERROR "norvane_add_resources: arguments come in TYPE ID FILE triples")
  endif()
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.bin)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S)
  set(files "")
  set(entries "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET args ${i} type)
    list(GET args ${j} id)
    list(GET args ${k} file)
    list(APPEND files ${file})
    list(APPEND entries "${type}:${id}:${file}")
  endforeach()
  add_custom_command(OUTPUT ${blob}
    COMMAND norvane-respack ${blob} ${entries}
    DEPENDS norvane-respack ${files}
    COMMENT "Packing resources of ${target}" VERBATIM)
  file(WRITE ${asm}.in
    "    .section .norvane_rsrc,\"a\",@progbits\n"
    "    .balign 16\n"
    "    .incbin \"${blob}\"\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${blob})
  target_sources(${target} PRIVATE ${asm})
endfunction()
