# SPDX-License-Identifier: MIT
# Installs this build of Vardek into a fresh prefix and builds and tests the
# example projects against it, as a user would:
#   cmake -DBUILD=DIR -DWORK=DIR -DGENERATOR=G -P check.cmake
# The find_package project is built as Debug (its programs at -O0); the
# toolchain-file project as it comes.
set(source ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)

step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# No installed file names the machine that built it: not the build
# directory, not the checkout (the emulator's copy, the harness archive,
# vardek's debug information included).
get_filename_component(tree ${source}/../.. ABSOLUTE)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
foreach(file ${installed})
  file(STRINGS ${file} paths REGEX "${tree}/|${BUILD}/")
  if(paths)
    list(GET paths 0 path)
    message(FATAL_ERROR "${file} names a path of the build: ${path}")
  endif()
endforeach()

step(${CMAKE_COMMAND} -S ${source} -B ${WORK}/project -G ${GENERATOR}
     -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
step(${CMAKE_COMMAND} --build ${WORK}/project)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/project --output-on-failure)

# Debug means -O0 for the program's own sources, and gdb sees their locals.
file(READ ${WORK}/project/compile_commands.json commands)
if(NOT commands MATCHES "-O0" OR commands MATCHES " -O[12gs] [^\"]*greet\\.cc")
  message(FATAL_ERROR "the Debug build does not compile the programs at -O0")
endif()
execute_process(COMMAND gdb -nx -batch -ex "info scope ending.c:9" ${WORK}/project/ending_c
                OUTPUT_VARIABLE scope ERROR_VARIABLE scope)
# In memory at a fixed offset from the frame pointer, not in a register or
# optimised out.
if(NOT scope MATCHES "Symbol printed is [^\n]*\n? *0: DW_OP_breg5 -?[0-9]+ \\[\\$ebp\\]")
  message(FATAL_ERROR "gdb does not see the local of a Debug build in memory:\n${scope}")
endif()
# File names in the programs and their debug files are relative to the
# project, and the Vardek headers' to the installation: no machine path.
foreach(program vardek stepper launcher)
  foreach(file ${program} ${program}.debug)
    file(STRINGS ${WORK}/project/${file} paths REGEX "${tree}|${WORK}")
    if(paths)
      message(FATAL_ERROR "${file} holds a machine path: ${paths}")
    endif()
  endforeach()
endforeach()
file(STRINGS ${WORK}/project/vardek asserts REGEX "^count\\.c$")
if(NOT asserts)
  message(FATAL_ERROR "the assert in count.c does not name its file as count.c")
endif()

step(${CMAKE_COMMAND} -S ${source}/plain -B ${WORK}/plain -G ${GENERATOR}
     -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/Vardek/vardek-toolchain.cmake)
step(${CMAKE_COMMAND} --build ${WORK}/plain)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/plain --output-on-failure)
# The toolchain file writes file names as vardek_program() does (the debug
# information is kept in the program here).
file(STRINGS ${WORK}/plain/plain paths REGEX "${tree}|${WORK}")
file(STRINGS ${WORK}/plain/plain asserts REGEX "^plain\\.c$")
if(paths OR NOT asserts)
  message(FATAL_ERROR "plain names its file by a machine path (${paths}), not as plain.c")
endif()

# Floating point is refused when compiling, in C and C++, with the reason.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${source}/float -B ${WORK}/float -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix} OUTPUT_QUIET)
foreach(form "c;c" "cxx;cc")
  list(GET form 0 target)
  list(GET form 1 extension)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/float --target float_${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status STREQUAL "0" OR NOT output MATCHES
     "float\\.${extension}:[0-9]+:[0-9]+: error: [^\n]*floating point is not available to Vardek programs: the kernel keeps no FPU state")
    message(FATAL_ERROR "floating point in float.${extension} is not refused with its reason:\n${output}")
  endif()
endforeach()

# vardek_program() without SOURCES: configuring fails and says where they go.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${source}/misuse -B ${WORK}/misuse -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(status STREQUAL "0" OR NOT output MATCHES "Sources go after SOURCES: vardek_program\\(hello SOURCES hello\\.c\\)")
  message(FATAL_ERROR "vardek_program(hello hello.c) does not say where sources go:\n${output}")
endif()

# vardek_add_harness_test() without COMPONENTS harness: the message names it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${source}/misuse-harness -B ${WORK}/misuse-harness
                        -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(status STREQUAL "0" OR NOT output MATCHES
   "vardek_add_harness_test\\(\\) comes with the harness component: find_package\\(Vardek REQUIRED COMPONENTS harness\\)")
  message(FATAL_ERROR "vardek_add_harness_test() without its component does not name it:\n${output}")
endif()

# Without CMake: the installed vardek-cc, vardek-c++ and vardek.pc.
step(${CMAKE_COMMAND} -DBIN=${prefix}/bin -DPC=${prefix}/lib/pkgconfig -DVARDEK=${prefix}/bin/vardek
     -DWORK=${WORK}/make -P ${source}/without-cmake.cmake)
