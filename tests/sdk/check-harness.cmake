# SPDX-License-Identifier: MIT
# The harness as a user meets it: installs this build of Vardek into a fresh
# prefix, then builds and tests the project under harness/ (a program, and a
# GoogleTest file and a pytest file of its functions) against it, and against
# the build's own package as VARDEK_PROGRAMS_DIR uses it:
#   cmake -DBUILD=DIR -DWORK=DIR -DGENERATOR=G -P check-harness.cmake
# Failing expectations must fail their tests with their messages, in C++ and
# in Python, a Python file without tests must fail, and a bad call of
# vardek_add_harness_test() or vardek_add_pytest() must stop the configuration.
set(source ${CMAKE_CURRENT_LIST_DIR})
include(${source}/step.cmake)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

foreach(package IN ITEMS "-DCMAKE_PREFIX_PATH=${prefix}" "-DVardek_DIR=${BUILD}/sdk")
  file(REMOVE_RECURSE ${WORK}/harness)
  step(${CMAKE_COMMAND} -S ${source}/harness -B ${WORK}/harness -G ${GENERATOR} ${package})
  step(${CMAKE_COMMAND} --build ${WORK}/harness)
  step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/harness --output-on-failure)
endforeach()

step(${CMAKE_COMMAND} -S ${source}/harness-failures -B ${WORK}/failures -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${prefix})
step(${CMAKE_COMMAND} --build ${WORK}/failures)
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/failures --output-on-failure
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(status STREQUAL "0")
  message(FATAL_ERROR "the failing harness tests passed")
endif()
foreach(expected "count_words miscounted" "harness: no symbol count_lines"
                 "count_words miscounted in Python" "vardek.harness.Error: harness: no symbol count_lines"
                 "2 failed in" "no tests ran in" "4 tests failed out of 4")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the failing harness tests do not report \"${expected}\"")
  endif()
endforeach()
if(output MATCHES "Exception|SegFault|Child aborted")
  message(FATAL_ERROR "a failing harness test crashed instead of failing")
endif()

foreach(bad ON pytest)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source}/harness-failures -B ${WORK}/bad-call-${bad}
                          -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DVARDEK_BAD_CALL=${bad}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status STREQUAL "0" OR NOT output MATCHES "unknown arguments: PROGRAM \\(")
    message(FATAL_ERROR "a bad call (${bad}) took an argument it does not know:\n${output}")
  endif()
endforeach()
