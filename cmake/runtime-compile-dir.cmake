# SPDX-License-Identifier: MIT
# Part of `cmake --install` (runtime-sources.cmake): in the installed
# runtime objects and archives, the long compile directory the build gave
# them (VARDEK_COMPILE_DIR, "./././...") becomes the installation's
# directory of the runtime's sources, PREFIX/VARDEK_SOURCE_DIR/lib, padded
# with "/." to the same length, so that the bytes are replaced in place and
# nothing else moves. A prefix too long for it leaves "." (gdb then needs
# set substitute-path).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(sources "${CMAKE_INSTALL_PREFIX}/${VARDEK_SOURCE_DIR}/lib")
string(LENGTH "${VARDEK_COMPILE_DIR}" room)
string(LENGTH "${sources}" length)
if(length GREATER room)
  message(WARNING "${sources} is too long for the runtime's debug information: "
                  "gdb finds the runtime's sources only with set substitute-path")
  return()
endif()
math(EXPR pairs "(${room} - ${length}) / 2")
math(EXPR odd "(${room} - ${length}) % 2")
string(REPEAT "/." ${pairs} padding)
if(odd)
  string(APPEND padding "/")
endif()
string(APPEND sources "${padding}")

file(GLOB_RECURSE files "${root}/${VARDEK_LIB_DIR}/objects/*.o")
list(APPEND files "${root}/${VARDEK_LIB_DIR}/libvardek_runtime.a"
     "${root}/${VARDEK_LIB_DIR}/libvardek_abi.a" "${root}/${VARDEK_LIB_DIR}/libvardek_ext.a")
# The whole string, between the end of the one before it and its own end.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "VARDEK_FROM=${VARDEK_COMPILE_DIR}" "VARDEK_TO=${sources}"
          perl -0777 -pi -e "s{(?<=\\0)\\Q\$ENV{VARDEK_FROM}\\E(?=\\0)}{\$ENV{VARDEK_TO}}g" ${files}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the runtime's compile directory could not be set in ${files}")
endif()
