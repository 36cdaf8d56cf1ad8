# SPDX-License-Identifier: MIT
# Builds and runs the programs of make/ without CMake, as a user would: with
# the three-line Makefile over pkg-config, and with vardek-cc and vardek-c++
# taking gcc's options (-c, -o, -O, -g, -D, -I, several sources, objects):
#   cmake -DBIN=dir-of-vardek-cc -DPC=dir-of-vardek.pc -DVARDEK=vardek -DWORK=dir -P without-cmake.cmake
set(source ${CMAKE_CURRENT_LIST_DIR}/make)
file(REMOVE_RECURSE ${WORK})
file(COPY ${source}/ DESTINATION ${WORK})

function(step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

# expect_output(EXPECTED PROGRAM ARGS...): runs PROGRAM under vardek.
function(expect_output expected)
  execute_process(COMMAND ${VARDEK} run ${ARGN} WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR NOT output STREQUAL expected)
    message(FATAL_ERROR "${ARGN}: status ${status}, output \"${output}\", not \"${expected}\"")
  endif()
endfunction()

step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PC} make --no-print-directory hello)
expect_output("hello: 42\n" hello 0x20 010 2)

step(${BIN}/vardek-cc -O2 -g "-DGREETING=\"good day\"" -c greeting.c -o greeting-day.o)
step(${BIN}/vardek-c++ -O1 -Iinclude -DTIMES=2 -c shout.cc)
step(${BIN}/vardek-c++ -O1 shout.o greeting-day.o -o shout)
expect_output("GOOD DAY!\nGOOD DAY!\n" shout)
step(${BIN}/vardek-cc -Os hello.c greeting.c)
expect_output("hello: -1\n" a.out -1)

# The C++ flags of the pkg-config file compile what vardek-c++ compiles.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PC}
                        pkg-config --variable=cxxflags vardek
                OUTPUT_VARIABLE cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(cxxflags UNIX_COMMAND "${cxxflags}")
step(g++ ${cxxflags} -Iinclude -c shout.cc -o shout-pc.o)

# Nothing the wrappers and the Makefile built names where Vardek is: its
# headers are named relative to the installation (the sources as given, the
# compile directory as gcc records it).
get_filename_component(top ${BIN}/.. ABSOLUTE)
foreach(program hello shout a.out)
  # The runtime's own compile directory is where its sources are.
  file(STRINGS ${WORK}/${program} paths REGEX "${top}/")
  list(FILTER paths EXCLUDE REGEX "^${top}/share/vardek/source/lib(/\\.)*/?$")
  if(paths)
    message(FATAL_ERROR "${program} holds a machine path: ${paths}")
  endif()
endforeach()

# main falls off its end: exit status 0.
step(${BIN}/vardek-cc -O2 ${CMAKE_CURRENT_LIST_DIR}/ending.c -o ending)
expect_output("twelve chars\n13\n" ending)

# Floating point is refused when compiling, with the reason: by vardek-cc,
# vardek-c++ and the pkg-config flags of C and C++.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PC} pkg-config --cflags vardek
                OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
set(float ${CMAKE_CURRENT_LIST_DIR}/float)
foreach(compile "${BIN}/vardek-cc;${float}/float.c" "${BIN}/vardek-c++;${float}/float.cc"
                "gcc;${cflags};${float}/float.c" "g++;${cxxflags};${float}/float.cc")
  execute_process(COMMAND ${compile} -c -o float.o WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status ERROR_VARIABLE output)
  list(GET compile 0 compiler)
  if(status STREQUAL "0" OR NOT output MATCHES
     "error: [^\n]*floating point is not available to Vardek programs: the kernel keeps no FPU state")
    message(FATAL_ERROR "${compiler} does not refuse floating point with its reason:\n${output}")
  endif()
endforeach()
