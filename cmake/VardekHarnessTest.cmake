# SPDX-License-Identifier: MIT
# vardek_add_harness_test() and vardek_add_pytest(), for
# find_package(Vardek COMPONENTS harness).
# Needs Vardek::harness, and VardekRunTest.cmake beside this file.

# Checks the ARG_SOURCES, ARG_PROGRAMS and ARG_UNPARSED_ARGUMENTS that
# COMMAND(NAME ...) parsed: a word that is no keyword, no SOURCES, or a
# program that is no target ends the configuration, naming the call.
macro(_vardek_check_test_arguments command name)
  # A misspelt keyword lands among the values of the one before it.
  set(_vardek_unknown ${ARG_UNPARSED_ARGUMENTS})
  foreach(_vardek_value ${ARG_SOURCES} ${ARG_PROGRAMS})
    if(_vardek_value MATCHES "^[A-Z][A-Z_]*$" AND NOT TARGET ${_vardek_value}
       AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_vardek_value})
      list(APPEND _vardek_unknown ${_vardek_value})
    endif()
  endforeach()
  if(_vardek_unknown)
    list(JOIN _vardek_unknown " " _vardek_unknown)
    message(FATAL_ERROR "${command}(${name}): unknown arguments: ${_vardek_unknown} "
                        "(it takes SOURCES and PROGRAMS)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${command}(${name}): no SOURCES")
  endif()
  foreach(_vardek_program ${ARG_PROGRAMS})
    if(NOT TARGET ${_vardek_program})
      message(FATAL_ERROR "${command}(${name}): PROGRAMS names ${_vardek_program}, "
                          "which is no target (define it with vardek_program() first)")
    endif()
  endforeach()
endmacro()

# vardek_add_harness_test(NAME SOURCES src... [PROGRAMS target...]): a host
# GoogleTest executable NAME from the sources, linked with Vardek::harness and
# GoogleTest's main. Each of its tests is a CTest test of its own, run with a
# new, empty root directory under vardek-roots/ as its working directory
# (removed when it passes, kept when it fails), so that a Guest's default root
# "." is that test's own. Each program P (a vardek_program() target) is built
# first and its path is the string literal VARDEK_PROGRAM_P in the sources
# (characters of P that cannot be in a macro name become _).
function(vardek_add_harness_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;PROGRAMS")
  _vardek_check_test_arguments(vardek_add_harness_test ${name})
  if(NOT TARGET GTest::gtest_main)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)

  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Vardek::harness GTest::gtest_main)
  foreach(program ${ARG_PROGRAMS})
    string(MAKE_C_IDENTIFIER ${program} macro)
    target_compile_definitions(${name} PRIVATE "VARDEK_PROGRAM_${macro}=\"$<TARGET_FILE:${program}>\"")
  endforeach()
  if(ARG_PROGRAMS)
    add_dependencies(${name} ${ARG_PROGRAMS})
  endif()
  set(run_test ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VardekRunTest.cmake)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-DROOTS=${CMAKE_CURRENT_BINARY_DIR}/vardek-roots;-P;${run_test};--")
  # Listing the tests runs the executable once after each build; a loaded
  # machine can take longer than GoogleTest's default of five seconds.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# vardek_add_pytest(NAME SOURCES file... [PROGRAMS target...]): one CTest
# test NAME that runs pytest on the Python test files, with the vardek
# package of this installation importable and vardek.pytest_plugin loaded:
# each of their tests runs in a new, empty root directory under vardek-roots/
# as its working directory (removed when it passes, kept when it fails). The
# path of each program P (a vardek_program() target, built with the project)
# is the environment variable VARDEK_PROGRAM_P (characters of P that cannot be
# in a name become _). Files that collect no test fail it, as pytest does.
function(vardek_add_pytest name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;PROGRAMS")
  _vardek_check_test_arguments(vardek_add_pytest ${name})
  set(environment "PYTHONPATH=path_list_prepend:${VARDEK_PYTHON_PATH}"
                  "PYTHONDONTWRITEBYTECODE=set:1" ${VARDEK_PYTHON_ENVIRONMENT})
  foreach(program ${ARG_PROGRAMS})
    string(MAKE_C_IDENTIFIER ${program} variable)
    list(APPEND environment "VARDEK_PROGRAM_${variable}=set:$<TARGET_FILE:${program}>")
  endforeach()
  set(sources)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
  endforeach()
  add_test(NAME ${name}
    COMMAND ${VARDEK_PYTHON_EXECUTABLE} -m pytest -p vardek.pytest_plugin -p no:cacheprovider
            --vardek-roots=${CMAKE_CURRENT_BINARY_DIR}/vardek-roots ${sources})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${environment}")
endfunction()
