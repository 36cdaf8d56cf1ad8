# SPDX-License-Identifier: MIT
# The harness in the SDK, for find_package(Vardek COMPONENTS harness):
#   P/include/vardek/harness.h            <vardek/harness.h>, and beside it what
#   P/include/vardek/kernel/trap.h        it includes, in the tree's layout, so
#   P/include/vardek/engine/error.h       that its own #includes resolve as here
#   P/lib/vardek/libvardek_harness.a      the harness with the kernel, the engine
#                                         and the emulator: one archive to link
#   P/lib/cmake/Vardek/VardekHarness.cmake      the imported Vardek::harness
#   P/lib/cmake/Vardek/VardekHarnessTest.cmake  vardek_add_harness_test(),
#                                         vardek_add_pytest()
#   P/lib/python3/dist-packages/vardek/   vardek.harness, vardek.pytest_plugin
#                                         (python/CMakeLists.txt installs them)
#   P/share/doc/vardek/docs/testing.md    how to use them (installed with the
#                                         docs the README links)
# The build tree's package (sdk/) gets the same under sdk/include and sdk/lib.
# Included by package.cmake, after the .deb's dependencies are set.

# Each header: where it lands under include/, and its source in the tree.
set(vardek_harness_headers
    vardek/harness.h harness/harness.h
    vardek/kernel/trap.h kernel/trap.h
    vardek/engine/error.h engine/error.h)
# The build tree has no include/vardek/ of the runtime's headers: the call
# numbers, which scripted answers name, are copied there too.
set(vardek_harness_build_headers ${vardek_harness_headers} vardek/syscall-nr.h lib/syscall-nr.h)

set(sdk_dir ${CMAKE_BINARY_DIR}/sdk)
set(copied_headers)
while(vardek_harness_build_headers)
  list(POP_FRONT vardek_harness_build_headers installed source)
  add_custom_command(OUTPUT ${sdk_dir}/include/${installed}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/${source}
            ${sdk_dir}/include/${installed}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND copied_headers ${sdk_dir}/include/${installed})
endwhile()
while(vardek_harness_headers)
  list(POP_FRONT vardek_harness_headers installed source)
  get_filename_component(installed_dir ${installed} DIRECTORY)
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${installed_dir})
endwhile()

# vardek_link_closure(TARGET ARCHIVES LIBRARIES): the static libraries of this
# build that TARGET links, directly or not (itself first), and the system
# libraries they need, by the names a user's project can link them by.
function(vardek_link_closure target archives_var libraries_var)
  set(archives)
  set(libraries)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      list(APPEND libraries ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(aliased)
      list(APPEND pending ${aliased})
    elseif(item STREQUAL "Threads::Threads")
      list(APPEND libraries ${item})
    elseif(NOT imported AND type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives ${item})
      get_target_property(links ${item} LINK_LIBRARIES)
      list(APPEND pending ${links})
    elseif(NOT imported AND type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
      list(APPEND pending ${links})
    else()
      message(FATAL_ERROR "the harness links ${item}, which its SDK package cannot name")
    endif()
    list(REMOVE_ITEM pending links-NOTFOUND)
  endwhile()
  set(${archives_var} ${archives} PARENT_SCOPE)
  set(${libraries_var} ${libraries} PARENT_SCOPE)
endfunction()

# One archive of the harness's whole link closure, so that a user's link needs
# no order among our archives and the emulator's (which refer to each other).
# ar's MRI script keeps members of the same name, which extracting would not.
vardek_link_closure(vardek_harness harness_closure VARDEK_HARNESS_LIBRARIES)
set(harness_archive ${sdk_dir}/lib/libvardek_harness.a)
set(harness_archives)
foreach(library ${harness_closure})
  string(APPEND harness_archives "addlib $<TARGET_FILE:${library}>\n")
endforeach()
file(GENERATE OUTPUT ${sdk_dir}/harness-archive.mri
     CONTENT "create ${harness_archive}\n${harness_archives}save\nend\n")
add_custom_command(OUTPUT ${harness_archive}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${sdk_dir}/lib
  COMMAND ${CMAKE_COMMAND} -E rm -f ${harness_archive}
  COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DSCRIPT=${sdk_dir}/harness-archive.mri
          -P ${CMAKE_SOURCE_DIR}/cmake/merge-archives.cmake
  DEPENDS ${sdk_dir}/harness-archive.mri ${harness_closure}
  VERBATIM)
add_custom_target(vardek_harness_sdk ALL DEPENDS ${harness_archive} ${copied_headers})
install(FILES ${harness_archive} DESTINATION ${vardek_lib_dir})

# The imported target, once pointing into the installation and once into this
# build. A sanitizer build's harness is instrumented: what links it links the
# sanitizers' runtime too.
get_target_property(VARDEK_HARNESS_LINK_OPTIONS vardek_host_flags INTERFACE_LINK_OPTIONS)
if(NOT VARDEK_HARNESS_LINK_OPTIONS)
  set(VARDEK_HARNESS_LINK_OPTIONS "")
endif()
file(RELATIVE_PATH harness_to_prefix ${CMAKE_INSTALL_PREFIX}/${vardek_cmake_dir} ${CMAKE_INSTALL_PREFIX})
set(VARDEK_HARNESS_PREFIX
  "get_filename_component(_vardek_harness_prefix \"\${CMAKE_CURRENT_LIST_DIR}/${harness_to_prefix}\" ABSOLUTE)")
set(VARDEK_HARNESS_ARCHIVE "\${_vardek_harness_prefix}/${vardek_lib_dir}/libvardek_harness.a")
set(VARDEK_HARNESS_INCLUDE "\${_vardek_harness_prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(VARDEK_HARNESS_RULES "\${CMAKE_CURRENT_LIST_DIR}")
set(VARDEK_HARNESS_PYTHON_PATH "\${_vardek_harness_prefix}/${VARDEK_PYTHON_INSTALL_DIR}")
configure_file(cmake/VardekHarness.cmake.in ${CMAKE_BINARY_DIR}/install/VardekHarness.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/VardekHarness.cmake cmake/VardekHarnessTest.cmake
        DESTINATION ${vardek_cmake_dir})

set(VARDEK_HARNESS_PREFIX "")
set(VARDEK_HARNESS_ARCHIVE ${harness_archive})
set(VARDEK_HARNESS_INCLUDE ${sdk_dir}/include)
set(VARDEK_HARNESS_RULES ${CMAKE_SOURCE_DIR}/cmake)
set(VARDEK_HARNESS_PYTHON_PATH ${CMAKE_BINARY_DIR}/python)
configure_file(cmake/VardekHarness.cmake.in ${sdk_dir}/VardekHarness.cmake @ONLY)

# What a user's harness test needs of Debian besides the compiler: GoogleTest,
# and for tests in Python pytest and the python3 the module is built for.
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgtest-dev, python3-pytest")
math(EXPR python_next "${VARDEK_PYTHON_MINOR} + 1")
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
       ", python3 (>= ${VARDEK_PYTHON_MAJOR}.${VARDEK_PYTHON_MINOR}~), python3 (<< ${VARDEK_PYTHON_MAJOR}.${python_next})")
