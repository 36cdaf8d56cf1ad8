# SPDX-License-Identifier: MIT
# The i386 build of this tree: the options of VardekFlags.cmake on an
# interface target that the installed package exports too, and the rules of
# VardekProgram.cmake (vardek_program) pointed at the runtime built here.
# Every program links the whole runtime as objects (not an archive), so every
# program carries every runtime function; only what compiled C++ calls by
# itself (lib/user/atexit.cc, lib/user/abi.cc) comes from an archive, linked
# into the programs that call it.
include(${CMAKE_CURRENT_LIST_DIR}/VardekFlags.cmake)

set(VARDEK_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/lib/user/program.ld)

add_library(vardek_target_flags INTERFACE)
# Programs include the runtime headers by their plain names: <stdio.h>, <syscall.h>.
target_include_directories(vardek_target_flags INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/lib/include;${CMAKE_SOURCE_DIR}/lib;${CMAKE_SOURCE_DIR}/lib/user>"
  $<INSTALL_INTERFACE:include/vardek>)
target_compile_options(vardek_target_flags INTERFACE ${VARDEK_COMPILE_OPTIONS}
  "$<$<COMPILE_LANGUAGE:CXX>:${VARDEK_CXX_OPTIONS}>")
target_link_options(vardek_target_flags INTERFACE ${VARDEK_LINK_OPTIONS}
  "-Wl,-T,$<BUILD_INTERFACE:${VARDEK_LINKER_SCRIPT}>$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}/vardek/program.ld>")

set(VARDEK_TARGET_FLAGS vardek_target_flags)
set(VARDEK_RUNTIME vardek_runtime)
set(VARDEK_ABI vardek_abi)
set(VARDEK_EXT vardek_ext)
set(VARDEK_COMMAND ${CMAKE_BINARY_DIR}/bin/vardek)
# The tree's programs name their files relative to the build directory
# ("../lib/string.cc"), and are optimised alike in every preset.
set(VARDEK_FILE_PREFIX_MAP ${CMAKE_SOURCE_DIR}/=../)
set(VARDEK_OPTIMIZE_OVERRIDE ${VARDEK_OPTIMIZE})
include(${CMAKE_CURRENT_LIST_DIR}/VardekProgram.cmake)
