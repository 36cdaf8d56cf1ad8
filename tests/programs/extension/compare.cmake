# SPDX-License-Identifier: GPL-2.0-or-later
# Runs one program built for Vardek and for the host and fails unless both
# exit 0 with the same output:
#   cmake -DVARDEK=vardek -DGUEST=program -DHOST=program -P compare.cmake
execute_process(COMMAND ${VARDEK} run ${GUEST} OUTPUT_VARIABLE guest RESULT_VARIABLE guest_status)
execute_process(COMMAND ${HOST} OUTPUT_VARIABLE host RESULT_VARIABLE host_status)
if(NOT guest_status STREQUAL "0" OR NOT host_status STREQUAL "0")
  message(FATAL_ERROR "exit status: Vardek ${guest_status}, host ${host_status}\n${guest}")
endif()
if(NOT guest STREQUAL host)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/vardek.out "${guest}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/host.out "${host}")
  execute_process(COMMAND diff -u host.out vardek.out WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  message(FATAL_ERROR "the Vardek program's output differs from the host's (diff above)")
endif()
