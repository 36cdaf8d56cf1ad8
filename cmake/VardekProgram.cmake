# SPDX-License-Identifier: MIT
# vardek_program() and vardek_stage(), shared by the tree and the installed
# package. Whoever includes this file names what it builds against first:
#   VARDEK_TARGET_FLAGS    interface target of the options of VardekFlags.cmake
#   VARDEK_RUNTIME         object library of the runtime, linked whole
#   VARDEK_ABI             archive of what compiled C++ calls (destructors, ...)
#   VARDEK_EXT             archive of the extension library, with its headers
#                          (optional)
#   VARDEK_LINKER_SCRIPT   program.ld
#   VARDEK_COMMAND         the vardek command, for tests
#   VARDEK_FILE_PREFIX_MAP how a program's own file names are written, as
#                          -ffile-prefix-map takes it (default: relative to
#                          the top of the project, "${CMAKE_SOURCE_DIR}/=")
#   VARDEK_HEADER_PREFIX_MAP how the Vardek headers' names are written
#                          (optional; the package's: relative to its prefix)
include(${CMAKE_CURRENT_LIST_DIR}/VardekFlags.cmake)
set(VARDEK_RUN_TEST ${CMAKE_CURRENT_LIST_DIR}/VardekRunTest.cmake)

if(CMAKE_CXX_COMPILER)
  vardek_system_includes(${CMAKE_CXX_COMPILER} _vardek_c_includes _vardek_cxx_includes)
else()
  vardek_system_includes(${CMAKE_C_COMPILER} _vardek_c_includes _vardek_cxx_includes)
endif()

# The optimisation of programs' own sources: VARDEK_DEBUG_OPTIMIZE (-O0) in a
# Debug configuration.
# VARDEK_OPTIMIZE_OVERRIDE fixes it whatever the configuration (the tree uses
# it so that its programs are the same bytes in every preset).
if(DEFINED VARDEK_OPTIMIZE_OVERRIDE)
  set(_vardek_optimize ${VARDEK_OPTIMIZE_OVERRIDE})
else()
  set(_vardek_optimize "$<IF:$<CONFIG:Debug>,${VARDEK_DEBUG_OPTIMIZE},${VARDEK_OPTIMIZE}>")
endif()

# vardek_system_headers(TARGET): the compiler's own headers for TARGET's C and
# C++ sources. As options, not include directories: CMake leaves out the
# directories a compiler searches by itself, and -nostdinc makes it search none.
set(_vardek_system_options)
foreach(lang c cxx)
  set(options)
  foreach(dir ${_vardek_${lang}_includes})
    list(APPEND options "SHELL:-isystem ${dir}")
  endforeach()
  set(_vardek_${lang}_options ${options})
endforeach()
function(vardek_system_headers target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${_vardek_cxx_options}>"
                         "$<$<NOT:$<COMPILE_LANGUAGE:CXX>>:${_vardek_c_options}>")
endfunction()

# vardek_file_names(TARGET): file names in TARGET's objects (__FILE__, debug
# information) relative to the project, never a path of this machine.
function(vardek_file_names target)
  if(DEFINED VARDEK_FILE_PREFIX_MAP)
    set(map ${VARDEK_FILE_PREFIX_MAP})
  else()
    set(map ${CMAKE_SOURCE_DIR}/=)
  endif()
  if(DEFINED VARDEK_HEADER_PREFIX_MAP)
    target_compile_options(${target} PRIVATE -ffile-prefix-map=${VARDEK_HEADER_PREFIX_MAP})
  endif()
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${map}
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=
    # The compile directory itself (no trailing slash): keeps the build
    # directory's name out of the debug files, so every build gives the same bytes.
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endfunction()

# vardek_program(NAME [BARE] SOURCES src...): an i386 Vardek executable NAME,
# linked with every object of the runtime and with what it calls of the
# extension library, whose headers come before the runtime's. BARE programs
# bring their own _start and link nothing else (kernel tests written in a few
# lines of asm).
# `add_test(NAME t COMMAND NAME ARGS...)` runs it under `vardek run` in a root
# directory made for that run; vardek_stage() puts other programs into it.
function(vardek_program name)
  cmake_parse_arguments(ARG "BARE" "" "SOURCES" ${ARGN})
  # add_executable's habit puts the sources right after the name.
  if(ARG_UNPARSED_ARGUMENTS)
    list(JOIN ARG_UNPARSED_ARGUMENTS " " unknown)
    message(FATAL_ERROR "vardek_program(${name}): unknown argument(s) ${unknown}. Sources go "
                        "after SOURCES: vardek_program(${name} SOURCES ${unknown})")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vardek_program(${name}): no sources. They go after SOURCES: "
                        "vardek_program(${name} SOURCES main.c)")
  endif()
  if(ARG_BARE)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:${VARDEK_RUNTIME}>)
    # The extension first: its headers wrap the runtime's of the same names.
    target_link_libraries(${name} PRIVATE ${VARDEK_EXT} ${VARDEK_ABI})
  endif()
  target_link_libraries(${name} PRIVATE ${VARDEK_TARGET_FLAGS})
  vardek_system_headers(${name})
  target_compile_options(${name} PRIVATE ${VARDEK_PROGRAM_OPTIONS} ${_vardek_optimize})
  # C++20, what the headers are for, unless the project asks for a later one.
  if(NOT DEFINED CMAKE_CXX_STANDARD OR CMAKE_CXX_STANDARD LESS 20 OR CMAKE_CXX_STANDARD EQUAL 98)
    set_target_properties(${name} PROPERTIES CXX_STANDARD 20)
  endif()
  vardek_file_names(${name})
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${VARDEK_LINKER_SCRIPT}
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-DVARDEK=${VARDEK_COMMAND};-DROOTS=${CMAKE_CURRENT_BINARY_DIR}/vardek-roots;-P;${VARDEK_RUN_TEST};--")
  # The debug information moves to NAME.debug beside it, which `vardek
  # backtrace` and gdb find through the .gnu_debuglink section. The executable
  # keeps its symbol table (the harness calls functions by name), its three
  # program headers and its code and data bytes; of the loaded bytes only the
  # file header's pointers to the section table change.
  if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(output_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  else()
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
            $<TARGET_FILE:${name}>
    BYPRODUCTS ${output_dir}/${name}.debug
    VERBATIM)
endfunction()

# vardek_stage(TEST test... PROGRAMS target...): copies the programs into the
# root of each test's run before it starts, under their own names, for `exec`.
function(vardek_stage)
  cmake_parse_arguments(ARG "" "" "TEST;PROGRAMS" ${ARGN})
  set(files)
  foreach(program ${ARG_PROGRAMS})
    list(APPEND files $<TARGET_FILE:${program}>)
  endforeach()
  list(JOIN files "|" files)
  set_property(TEST ${ARG_TEST} APPEND PROPERTY ENVIRONMENT "VARDEK_STAGE=${files}")
endfunction()
