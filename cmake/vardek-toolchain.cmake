# SPDX-License-Identifier: MIT
# Toolchain file for plain CMake targets against an installed Vardek:
#   cmake -DCMAKE_TOOLCHAIN_FILE=PREFIX/lib/cmake/Vardek/vardek-toolchain.cmake ...
# Every add_executable() then builds an i386 Vardek program linked with the
# whole runtime, as vardek_program() does (without the separate debug file),
# and add_test() runs it under vardek in a fresh root. Debug builds use -O0,
# C++ is C++20 unless the project sets CMAKE_CXX_STANDARD.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# The compiler checks compile only: nothing links without the runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

get_filename_component(_vardek_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/VardekFlags.cmake)
vardek_system_includes(${CMAKE_CXX_COMPILER} _vardek_c_includes _vardek_cxx_includes)

# File names in the objects (__FILE__, assert texts, debug information)
# relative to the project, as vardek_program() writes them, and the Vardek
# headers' relative to the installation.
set(_vardek_file_names -ffile-prefix-map=${_vardek_prefix}/=)
if(DEFINED VARDEK_FILE_PREFIX_MAP)
  list(APPEND _vardek_file_names -ffile-prefix-map=${VARDEK_FILE_PREFIX_MAP})
else()
  list(APPEND _vardek_file_names -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()
list(APPEND _vardek_file_names -ffile-prefix-map=${CMAKE_BINARY_DIR}/=
     -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# The extension library's headers first: some of them wrap the runtime's.
set(_vardek_common ${VARDEK_COMPILE_OPTIONS} ${VARDEK_PROGRAM_OPTIONS} ${_vardek_file_names}
    -I${_vardek_prefix}/include/vardek-ext -I${_vardek_prefix}/include/vardek)
list(TRANSFORM _vardek_c_includes PREPEND "-isystem ")
list(TRANSFORM _vardek_cxx_includes PREPEND "-isystem ")
list(JOIN _vardek_common " " _vardek_common)
list(JOIN _vardek_c_includes " " _vardek_c_includes)
list(JOIN _vardek_cxx_includes " " _vardek_cxx_includes)
list(JOIN VARDEK_CXX_OPTIONS " " _vardek_cxx_only)
set(CMAKE_C_FLAGS_INIT "${_vardek_common} ${_vardek_c_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_vardek_common} ${_vardek_cxx_only} ${_vardek_cxx_includes}")
set(CMAKE_ASM_FLAGS_INIT "${_vardek_common} ${_vardek_c_includes}")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_DEBUG_INIT "${VARDEK_DEBUG_OPTIMIZE}")
  set(CMAKE_${lang}_FLAGS_RELEASE_INIT "${VARDEK_OPTIMIZE} -DNDEBUG")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO_INIT "${VARDEK_OPTIMIZE} -DNDEBUG")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
endforeach()

if(NOT DEFINED CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 20)
endif()

list(JOIN VARDEK_LINK_OPTIONS " " _vardek_link)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vardek_link} -Wl,-T,${_vardek_prefix}/lib/vardek/program.ld")
# The runtime's objects in their link order, then the archives.
file(GLOB_RECURSE _vardek_objects LIST_DIRECTORIES false ${_vardek_prefix}/lib/vardek/objects/*.o)
list(SORT _vardek_objects)
list(JOIN _vardek_objects " " _vardek_objects)
set(CMAKE_C_STANDARD_LIBRARIES
    "${_vardek_objects} ${_vardek_prefix}/lib/vardek/libvardek_ext.a ${_vardek_prefix}/lib/vardek/libvardek_abi.a")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -DVARDEK=${_vardek_prefix}/bin/vardek -DROOTS=${CMAKE_BINARY_DIR}/vardek-roots
    -P ${CMAKE_CURRENT_LIST_DIR}/VardekRunTest.cmake --)
