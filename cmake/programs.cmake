# SPDX-License-Identifier: MIT
# VARDEK_PROGRAMS_DIR: directories of your own Vardek programs, each with a
# CMakeLists.txt that calls vardek_program() (and add_test(), if it likes).
# They are built as a project of their own against this build's Vardek
# package (sdk/ in the build directory), exactly as against an installed one,
# so that their names never meet this tree's targets; the programs land in
# programs/bin/ and their tests run with this tree's.
set(VARDEK_PROGRAMS_DIR "" CACHE STRING "Directories of your own Vardek programs to build too (a list)")
if(NOT VARDEK_PROGRAMS_DIR)
  return()
endif()

set(programs_source ${CMAKE_BINARY_DIR}/programs-project)
set(programs_build ${CMAKE_BINARY_DIR}/programs)
set(programs_dirs)
foreach(dir ${VARDEK_PROGRAMS_DIR})
  get_filename_component(dir ${dir} ABSOLUTE)
  if(NOT EXISTS ${dir}/CMakeLists.txt)
    message(FATAL_ERROR "VARDEK_PROGRAMS_DIR: ${dir} has no CMakeLists.txt")
  endif()
  list(APPEND programs_dirs ${dir})
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/programs-project.cmake.in ${programs_source}/CMakeLists.txt @ONLY)

include(ExternalProject)
ExternalProject_Add(vardek_own_programs
  SOURCE_DIR ${programs_source}
  BINARY_DIR ${programs_build}
  CMAKE_ARGS -DVardek_DIR=${CMAKE_BINARY_DIR}/sdk -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
             -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${programs_build}/bin
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE TRUE
  USES_TERMINAL_BUILD TRUE
  DEPENDS vardek vardek_runtime vardek_abi vardek_ext)
# The harness component's archive and headers (package.cmake, defined later).
add_dependencies(vardek_own_programs vardek_harness_sdk)
# Their build runs again when one of their files changes, or what they are
# built from (the runtime, the extension, the package's rules), and only
# then: an unchanged tree builds nothing. A file added to a directory comes
# in with the CMakeLists.txt change that names it.
set(programs_inputs $<TARGET_OBJECTS:vardek_runtime> $<TARGET_FILE:vardek_abi>
    $<TARGET_FILE:vardek_ext> $<TARGET_FILE:vardek>)
foreach(dir ${programs_dirs})
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp ${dir}/*.cxx
       ${dir}/*.h ${dir}/*.hh ${dir}/*.hpp ${dir}/*.S ${dir}/*.s ${dir}/*.ld ${dir}/*.cmake
       ${dir}/CMakeLists.txt)
  # Not the files of a build of their own inside the directory.
  list(FILTER files EXCLUDE REGEX "/CMakeFiles/")
  list(APPEND programs_inputs ${files})
endforeach()
file(GLOB rules ${CMAKE_SOURCE_DIR}/cmake/*.cmake ${CMAKE_SOURCE_DIR}/lib/include/*.h
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/lib/user/*.h ${CMAKE_SOURCE_DIR}/ext/include/*)
ExternalProject_Add_StepDependencies(vardek_own_programs build ${programs_inputs} ${rules})

# Their tests, one by one, beside this tree's.
file(WRITE ${CMAKE_BINARY_DIR}/programs-tests.cmake
  "if(EXISTS \"${programs_build}/CTestTestfile.cmake\")\n  subdirs(\"${programs_build}\")\nendif()\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/programs-tests.cmake)
