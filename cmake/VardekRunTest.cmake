# SPDX-License-Identifier: MIT
# Runs one test program under `vardek run` (the CROSSCOMPILING_EMULATOR of
# every Vardek program):
#   cmake -DVARDEK=COMMAND -DROOTS=DIR -P VardekRunTest.cmake -- PROGRAM ARG...
# in a new, empty root under ROOTS, with the programs named in VARDEK_STAGE
# (separated by |) copied into it. Passes on exit status 0. The root is removed
# after a passing run and kept after a failing one, for a look at what the
# program left. Without -DVARDEK, PROGRAM is a host program (a harness test,
# see VardekHarnessTest.cmake) and runs with the root as its working directory.
set(command)
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "usage: cmake [-DVARDEK=COMMAND] -DROOTS=DIR -P VardekRunTest.cmake -- PROGRAM ARG...")
endif()

list(GET command 0 program)
get_filename_component(name "${program}" NAME)
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
set(root "${ROOTS}/${name}-${suffix}")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}")
if(DEFINED ENV{VARDEK_STAGE} AND NOT "$ENV{VARDEK_STAGE}" STREQUAL "")
  string(REPLACE "|" ";" staged "$ENV{VARDEK_STAGE}")
  file(COPY ${staged} DESTINATION "${root}")
endif()

if(DEFINED VARDEK)
  execute_process(COMMAND "${VARDEK}" run --root "${root}" ${command} RESULT_VARIABLE status)
else()
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${root}" RESULT_VARIABLE status)
endif()
if(status STREQUAL "0")
  file(REMOVE_RECURSE "${root}")
else()
  message(FATAL_ERROR "${name} exited with status ${status}; its root is kept in ${root}")
endif()
