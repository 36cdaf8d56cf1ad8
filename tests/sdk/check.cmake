# SPDX-License-Identifier: MIT
# Installs this build of Vardek into a fresh prefix and builds and tests the
# example projects against it, as a user would:
#   cmake -DBUILD=DIR -DWORK=DIR -DGENERATOR=G -P check.cmake
# The find_package project is built as Debug (its programs at -Og); the
# toolchain-file project as it comes.
set(source ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)

step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

step(${CMAKE_COMMAND} -S ${source} -B ${WORK}/project -G ${GENERATOR}
     -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
step(${CMAKE_COMMAND} --build ${WORK}/project)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/project --output-on-failure)

# Debug means -Og for the program's own sources.
file(READ ${WORK}/project/compile_commands.json commands)
if(NOT commands MATCHES "-Og" OR commands MATCHES " -O2 [^\"]*greet\\.cc")
  message(FATAL_ERROR "the Debug build does not compile the programs at -Og")
endif()
# File names in the programs are relative to the project: no machine path.
foreach(program vardek stepper launcher)
  file(STRINGS ${WORK}/project/${program} paths REGEX "${source}|${WORK}")
  if(paths)
    message(FATAL_ERROR "${program} holds a machine path: ${paths}")
  endif()
endforeach()
file(STRINGS ${WORK}/project/vardek asserts REGEX "^count\\.c$")
if(NOT asserts)
  message(FATAL_ERROR "the assert in count.c does not name its file as count.c")
endif()

step(${CMAKE_COMMAND} -S ${source}/plain -B ${WORK}/plain -G ${GENERATOR}
     -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/Vardek/vardek-toolchain.cmake)
step(${CMAKE_COMMAND} --build ${WORK}/plain)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/plain --output-on-failure)
# The toolchain file writes file names as vardek_program() does (the
# debug information, kept in the program here, names the installed headers
# where they are).
file(STRINGS ${WORK}/plain/plain paths REGEX "${source}|${WORK}/plain")
file(STRINGS ${WORK}/plain/plain asserts REGEX "^plain\\.c$")
if(paths OR NOT asserts)
  message(FATAL_ERROR "plain names its file by a machine path (${paths}), not as plain.c")
endif()

# vardek_program() without SOURCES: configuring fails and says where they go.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${source}/misuse -B ${WORK}/misuse -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(status STREQUAL "0" OR NOT output MATCHES "Sources go after SOURCES: vardek_program\\(hello SOURCES hello\\.c\\)")
  message(FATAL_ERROR "vardek_program(hello hello.c) does not say where sources go:\n${output}")
endif()

# Without CMake: the installed vardek-cc, vardek-c++ and vardek.pc.
step(${CMAKE_COMMAND} -DBIN=${prefix}/bin -DPC=${prefix}/lib/pkgconfig -DVARDEK=${prefix}/bin/vardek
     -DWORK=${WORK}/make -P ${source}/without-cmake.cmake)
