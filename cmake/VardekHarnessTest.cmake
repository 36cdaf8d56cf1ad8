# SPDX-License-Identifier: MIT
# vardek_add_harness_test() and vardek_add_pytest(), for
# find_package(Vardek COMPONENTS harness).
# Needs Vardek::harness, and VardekRunTest.cmake beside this file.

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
  # A misspelt keyword lands among the values of the one before it.
  set(unknown ${ARG_UNPARSED_ARGUMENTS})
  foreach(value ${ARG_SOURCES} ${ARG_PROGRAMS})
    if(value MATCHES "^[A-Z][A-Z_]*$" AND NOT TARGET ${value}
       AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${value})
      list(APPEND unknown ${value})
    endif()
  endforeach()
  if(unknown)
    list(JOIN unknown " " unknown)
    message(FATAL_ERROR "vardek_add_harness_test(${name}): unknown arguments: ${unknown} "
                        "(it takes SOURCES and PROGRAMS)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vardek_add_harness_test(${name}): no SOURCES")
  endif()
  foreach(program ${ARG_PROGRAMS})
    if(NOT TARGET ${program})
      message(FATAL_ERROR "vardek_add_harness_test(${name}): PROGRAMS names ${program}, "
                          "which is no target (define it with vardek_program() first)")
    endif()
  endforeach()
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
  set(unknown ${ARG_UNPARSED_ARGUMENTS})
  foreach(value ${ARG_SOURCES} ${ARG_PROGRAMS})
    if(value MATCHES "^[A-Z][A-Z_]*$" AND NOT TARGET ${value}
       AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${value})
      list(APPEND unknown ${value})
    endif()
  endforeach()
  if(unknown)
    list(JOIN unknown " " unknown)
    message(FATAL_ERROR "vardek_add_pytest(${name}): unknown arguments: ${unknown} "
                        "(it takes SOURCES and PROGRAMS)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vardek_add_pytest(${name}): no SOURCES")
  endif()
  set(environment "PYTHONPATH=path_list_prepend:${VARDEK_PYTHON_PATH}"
                  "PYTHONDONTWRITEBYTECODE=set:1" ${VARDEK_PYTHON_ENVIRONMENT})
  foreach(program ${ARG_PROGRAMS})
    if(NOT TARGET ${program})
      message(FATAL_ERROR "vardek_add_pytest(${name}): PROGRAMS names ${program}, "
                          "which is no target (define it with vardek_program() first)")
    endif()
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
