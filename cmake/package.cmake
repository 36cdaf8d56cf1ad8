# SPDX-License-Identifier: MIT
# The SDK: `cmake --install build --prefix P` installs
#   P/bin/vardek                         the user-mode kernel
#   P/include/vardek/                    the runtime's headers
#   P/lib/vardek/                        the runtime's objects, its archive, program.ld
#   P/lib/cmake/Vardek/                  find_package(Vardek), the toolchain file
#   P/lib/debug/.build-id/               vardek's debug information (the binary is stripped)
#   P/share/man/man1/                    vardek(1), backtrace(1)
#   P/share/bash-completion/completions/ vardek, backtrace
#   P/share/doc/vardek/                  README, the documents it links, LICENSE, NOTICE,
#                                        copyright, changelog
# and `cpack -G DEB` packs the same tree. The same package, pointing into this
# build, is written to sdk/ in the build directory (for VARDEK_PROGRAMS_DIR).
include(CMakePackageConfigHelpers)
set(vardek_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vardek)
set(vardek_lib_dir ${CMAKE_INSTALL_LIBDIR}/vardek)

set_target_properties(vardek_target_flags PROPERTIES EXPORT_NAME target_flags)
set_target_properties(vardek_runtime PROPERTIES EXPORT_NAME runtime)
set_target_properties(vardek_abi PROPERTIES EXPORT_NAME abi)
install(TARGETS vardek_target_flags vardek_runtime vardek_abi EXPORT VardekTargets
        OBJECTS DESTINATION ${vardek_lib_dir}/objects
        ARCHIVE DESTINATION ${vardek_lib_dir})
install(EXPORT VardekTargets NAMESPACE Vardek:: DESTINATION ${vardek_cmake_dir})
export(EXPORT VardekTargets NAMESPACE Vardek:: FILE ${CMAKE_BINARY_DIR}/sdk/VardekTargets.cmake)

install(TARGETS vardek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed vardek is stripped, its debug information kept in a file of
# its own where gdb looks for it by the build ID (as a -dbgsym package has
# it): the binary shrinks to a fraction, a backtrace of vardek keeps its
# lines.
set(vardek_debug_dir lib/debug/.build-id)
install(CODE "
  set(binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vardek\")
  execute_process(COMMAND ${CMAKE_READELF} -n \${binary} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
    message(FATAL_ERROR \"\${binary} has no build ID\")
  endif()
  set(debug \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vardek_debug_dir}/\${CMAKE_MATCH_1}\")
  file(MAKE_DIRECTORY \${debug})
  set(debug \${debug}/\${CMAKE_MATCH_2}.debug)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections
                          \${binary} \${debug} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD \${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                          \${binary} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=\${debug} \${binary}
                  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES lib/user/program.ld DESTINATION ${vardek_lib_dir})
file(GLOB vardek_headers ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/lib/user/*.h
     ${CMAKE_SOURCE_DIR}/lib/include/*.h)
install(FILES ${vardek_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vardek)
# The man pages, completion, documentation and Debian files.
add_subdirectory(packaging)

# The package files: the rules and flags as the tree uses them, the test
# runner, the toolchain file, and a config that points them at the install.
set(vardek_package_files cmake/VardekFlags.cmake cmake/VardekProgram.cmake
    cmake/VardekRunTest.cmake cmake/vardek-toolchain.cmake)
install(FILES ${vardek_package_files} DESTINATION ${vardek_cmake_dir})

set(VARDEK_CONFIG_PREFIX
  "get_filename_component(_vardek_prefix \"\${CMAKE_CURRENT_LIST_DIR}/../../..\" ABSOLUTE)")
set(VARDEK_CONFIG_RULES "\${CMAKE_CURRENT_LIST_DIR}")
set(VARDEK_CONFIG_SCRIPT "\${_vardek_prefix}/${vardek_lib_dir}/program.ld")
set(VARDEK_CONFIG_COMMAND "\${_vardek_prefix}/${CMAKE_INSTALL_BINDIR}/vardek")
configure_file(cmake/VardekConfig.cmake.in ${CMAKE_BINARY_DIR}/install/VardekConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/VardekConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/VardekConfig.cmake
              ${CMAKE_BINARY_DIR}/sdk/VardekConfigVersion.cmake
        DESTINATION ${vardek_cmake_dir})

set(VARDEK_CONFIG_PREFIX "")
set(VARDEK_CONFIG_RULES ${CMAKE_SOURCE_DIR}/cmake)
set(VARDEK_CONFIG_SCRIPT ${VARDEK_LINKER_SCRIPT})
set(VARDEK_CONFIG_COMMAND ${VARDEK_COMMAND})
configure_file(cmake/VardekConfig.cmake.in ${CMAKE_BINARY_DIR}/sdk/VardekConfig.cmake @ONLY)

# The .deb: the installed tree under /usr, and the Debian packages that a
# program's build needs (gcc and g++ with their 32-bit support, the linker)
# and that vardek needs (elfutils' libraries, found by dpkg-shlibdeps).
set(VARDEK_PACKAGE_MAINTAINER "The Vardek developers <vardek@example.org>" CACHE STRING
    "Maintainer of the .deb, \"NAME <ADDRESS>\"")
set(CPACK_PACKAGE_NAME vardek)
set(CPACK_PACKAGE_VENDOR "The Vardek developers")
set(CPACK_PACKAGE_CONTACT "${VARDEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK and user-mode kernel for Vardek i386 programs")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_SOURCE_DIR}/packaging/description)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gcc, g++, lib32gcc-12-dev, lib32stdc++-12-dev, binutils, cmake (>= 3.25)")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
