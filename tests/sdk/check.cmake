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
# The installation's own directory (where the runtime's sources are, in
# the runtime's debug information) is no such path.
get_filename_component(tree ${source}/../.. ABSOLUTE)
function(expect_no_path file regex)
  file(STRINGS ${file} paths REGEX "${regex}")
  foreach(path ${paths})
    string(REPLACE "${prefix}/" "" rest "${path}")
    if(rest MATCHES "${regex}")
      message(FATAL_ERROR "${file} names a machine path: ${path}")
    endif()
  endforeach()
endfunction()
# grep finds the files that hold either path at all (the runtime's, which
# hold the installation's); each of them is then read line by line.
execute_process(COMMAND grep -rlaF -e "${tree}/" -e "${BUILD}/" ${prefix} OUTPUT_VARIABLE installed)
string(REPLACE "\n" ";" installed "${installed}")
# The sanitizers' checks name the sources they check as the compiler was
# given them: a sanitized vardek, harness and Python module (never
# packaged) keep them.
if(SANITIZED)
  list(FILTER installed EXCLUDE REGEX
       "/bin/(vardek|backtrace)$|/libvardek_harness\\.a$|/lib/debug/|/dist-packages/.*\\.so$")
endif()
foreach(file ${installed})
  expect_no_path(${file} "${tree}/|${BUILD}/")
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
# gdb lists a runtime function from the installed sources, with no setting,
# started anywhere.
execute_process(COMMAND gdb -nx -batch -ex "list vprintf" ${WORK}/project/ending_c
                WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
if(NOT listing MATCHES "[0-9]+[ \t]+int vprintf\\(" OR listing MATCHES "No such file")
  message(FATAL_ERROR "gdb does not list vprintf from the installed sources:\n${listing}")
endif()

# File names in the programs and their debug files are relative to the
# project, and the Vardek headers' to the installation: no machine path.
foreach(program vardek stepper launcher)
  foreach(file ${program} ${program}.debug)
    expect_no_path(${WORK}/project/${file} "${tree}|${WORK}")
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
expect_no_path(${WORK}/plain/plain "${tree}|${WORK}")
file(STRINGS ${WORK}/plain/plain asserts REGEX "^plain\\.c$")
if(NOT asserts)
  message(FATAL_ERROR "plain does not name its file as plain.c")
endif()

# Floating point is refused when compiling, in C and C++, with the reason.
foreach(form "c;c" "cxx;cc")
  list(GET form 0 target)
  list(GET form 1 extension)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/project --target float_${target}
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
