# SPDX-License-Identifier: MIT
# The CPU emulator, Unicorn, built from the pinned tree in third_party/unicorn
# with our patches (third_party/unicorn-patches/NNNN-*.patch, applied in
# order) on a copy in the build tree: the vendored tree is never edited.
# x86 only, static, and optimised in every build type: a Debug or sanitizer
# build instruments our code, not the emulator's. Consumers link
# vardek::unicorn.
find_program(VARDEK_PATCH patch REQUIRED)

function(vardek_add_unicorn)
  set(pristine ${PROJECT_SOURCE_DIR}/third_party/unicorn)
  set(copy ${CMAKE_BINARY_DIR}/third_party/unicorn)
  file(GLOB patches ${PROJECT_SOURCE_DIR}/third_party/unicorn-patches/*.patch)
  list(SORT patches)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${pristine}/README.vardek ${PROJECT_SOURCE_DIR}/third_party/unicorn-patches
               ${patches})

  # The copy is redone whenever the pinned tree (its README.vardek names the
  # tag) or any patch changes.
  file(SHA256 ${pristine}/README.vardek fingerprint)
  foreach(p IN LISTS patches)
    file(SHA256 ${p} h)
    string(APPEND fingerprint " ${h}")
  endforeach()
  set(stamp ${copy}.stamp)
  set(previous "")
  if(EXISTS ${stamp})
    file(READ ${stamp} previous)
  endif()
  if(NOT previous STREQUAL fingerprint OR NOT EXISTS ${copy}/CMakeLists.txt)
    file(REMOVE_RECURSE ${copy})
    file(COPY ${pristine}/ DESTINATION ${copy})
    foreach(p IN LISTS patches)
      get_filename_component(name ${p} NAME)
      execute_process(COMMAND ${VARDEK_PATCH} -p1 --batch --forward --quiet -i ${p}
                      WORKING_DIRECTORY ${copy} RESULT_VARIABLE failed OUTPUT_VARIABLE out
                      ERROR_VARIABLE out)
      if(failed)
        file(REMOVE_RECURSE ${copy})
        message(FATAL_ERROR "unicorn: ${name} does not apply:\n${out}")
      endif()
      message(STATUS "unicorn: applied ${name}")
    endforeach()
    file(WRITE ${stamp} "${fingerprint}")
  endif()

  # Variables set here reach only the emulator's directory.
  foreach(config DEBUG RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_C_FLAGS_${config} "${CMAKE_C_FLAGS_RELEASE}")
  endforeach()
  # The copy lives in the build directory: its files are named relative to
  # it, as our host code's are.
  list(JOIN VARDEK_HOST_FILE_NAMES " " file_names)
  string(APPEND CMAKE_C_FLAGS " ${file_names}")
  string(APPEND CMAKE_CXX_FLAGS " ${file_names}")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(BUILD_SHARED_LIBS OFF)
  set(UNICORN_ARCH x86 CACHE STRING "Architectures of the emulator" FORCE)
  set(UNICORN_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(UNICORN_INSTALL OFF CACHE BOOL "" FORCE)
  set(UNICORN_LEGACY_STATIC_ARCHIVE OFF CACHE BOOL "" FORCE)
  add_subdirectory(${copy} ${CMAKE_BINARY_DIR}/third_party/unicorn-build EXCLUDE_FROM_ALL)

  # Consumers see the copy's headers, never a system-wide unicorn, as a
  # system directory: our warning flags are for our code.
  set_property(TARGET unicorn APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
               ${copy}/include)
  add_library(vardek_unicorn INTERFACE)
  target_link_libraries(vardek_unicorn INTERFACE unicorn Threads::Threads m)
  add_library(vardek::unicorn ALIAS vardek_unicorn)
endfunction()

find_package(Threads REQUIRED)
vardek_add_unicorn()
