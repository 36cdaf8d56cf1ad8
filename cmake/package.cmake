# SPDX-License-Identifier: MIT
# The SDK: `cmake --install build --prefix P` installs
#   P/bin/vardek                         the user-mode kernel
#   P/include/vardek/                    the runtime's headers
#   P/include/vardek-ext/                the extension library's headers
#   P/bin/vardek-cc, P/bin/vardek-c++    gcc and g++ for Vardek programs
#   P/lib/pkgconfig/vardek.pc            the same flags for pkg-config
#   P/lib/vardek/                        the runtime's objects, its archive, program.ld
#   P/lib/python3/dist-packages/vardek/  the harness from Python (python/)
#   P/share/vardek/source/               the runtime's and extension's sources, for gdb
#   P/lib/cmake/Vardek/                  find_package(Vardek), the toolchain file
#   P/lib/debug/.build-id/               vardek's debug information (the binary is
#                                        stripped), the vardek-dbgsym package
#   P/share/man/man1/                    vardek(1), backtrace(1)
#   P/share/bash-completion/completions/ vardek, backtrace
#   P/share/doc/vardek/                  README, the documents it links, LICENSE, NOTICE,
#                                        copyright, changelog
# and `cpack -G DEB` packs the same tree, as vardek and vardek-dbgsym (the
# debug information). The same package, pointing into this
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
# The extension library: its archive beside the runtime's, its headers in a
# directory of their own that comes before include/vardek (they wrap some of
# the runtime's).
set_target_properties(vardek_ext PROPERTIES EXPORT_NAME ext)
install(TARGETS vardek_ext EXPORT VardekTargets ARCHIVE DESTINATION ${vardek_lib_dir})
install(DIRECTORY ext/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vardek-ext)
# Builds without CMake: bin/vardek-cc, bin/vardek-c++, lib/pkgconfig/vardek.pc.
include(${CMAKE_CURRENT_LIST_DIR}/compiler-wrappers.cmake)

install(EXPORT VardekTargets NAMESPACE Vardek:: DESTINATION ${vardek_cmake_dir})
export(EXPORT VardekTargets NAMESPACE Vardek:: FILE ${CMAKE_BINARY_DIR}/sdk/VardekTargets.cmake)

install(TARGETS vardek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed vardek is stripped; its debug information goes to the
# dbgsym part (the vardek-dbgsym package), a file where gdb finds it by the
# build ID.
set(vardek_split_debug "
  set(VARDEK_BUILT \"$<TARGET_FILE:vardek>\")
  set(VARDEK_CACHE \"${CMAKE_BINARY_DIR}/packaging/debug\")
  set(VARDEK_ROOT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(VARDEK_INSTALLED \"${CMAKE_INSTALL_BINDIR}/vardek\")
  set(VARDEK_READELF \"${CMAKE_READELF}\")
  set(VARDEK_OBJCOPY \"${CMAKE_OBJCOPY}\")
  set(VARDEK_STRIP \"${CMAKE_STRIP}\")
  set(VARDEK_STRIP_OPTIONS \"\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/split-debug.cmake\")")
install(CODE "set(VARDEK_PART binary) ${vardek_split_debug}")
install(CODE "set(VARDEK_PART debug) ${vardek_split_debug}" COMPONENT dbgsym)
install(FILES lib/user/program.ld DESTINATION ${vardek_lib_dir})
file(GLOB vardek_headers ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/lib/user/*.h
     ${CMAKE_SOURCE_DIR}/lib/include/*.h)
install(FILES ${vardek_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vardek)
# The runtime's sources, where gdb finds them.
include(${CMAKE_CURRENT_LIST_DIR}/runtime-sources.cmake)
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
set(VARDEK_CONFIG_HEADER_MAP "\${_vardek_prefix}/=")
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
set(VARDEK_CONFIG_HEADER_MAP ${CMAKE_SOURCE_DIR}/=../)
configure_file(cmake/VardekConfig.cmake.in ${CMAKE_BINARY_DIR}/sdk/VardekConfig.cmake @ONLY)

# The .deb: the installed tree under /usr, and the Debian packages that a
# program's build needs (gcc and g++ with their 32-bit support, the linker)
# and that vardek needs (elfutils' libraries, found by dpkg-shlibdeps).
set(VARDEK_PACKAGE_MAINTAINER "The Vardek developers <vardek@example.org>" CACHE STRING
    "Maintainer of the .deb, \"NAME <ADDRESS>\"")
set(CPACK_PACKAGE_NAME vardek)
set(CPACK_PACKAGE_VENDOR "The Vardek developers")
set(CPACK_PACKAGE_CONTACT "${VARDEK_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gcc, g++, lib32gcc-12-dev, lib32stdc++-12-dev, binutils, cmake (>= 3.25), pkg-config, make")
# gdb serves --gdb and reads the programs' debug files; valgrind's
# callgrind_annotate reads the profiles.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb, valgrind")

# The harness as a component of the package: its headers, one archive, the
# imported target and vardek_add_harness_test(); libgtest-dev for the .deb.
include(cmake/harness-package.cmake)

set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Two packages: vardek (everything installed without a component) and
# vardek-dbgsym, vardek's debug information, as Debian builds them. An
# install rule with a COMPONENT of its own would make a package of its own.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME vardek)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME vardek-dbgsym)
set(CPACK_DEBIAN_DBGSYM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "vardek (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
# Each description's first line is its package's summary (CPACK_PACKAGE_-
# DESCRIPTION_SUMMARY, left to its default, would be put before both).
file(READ ${CMAKE_SOURCE_DIR}/packaging/description CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/description)
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for vardek
The debug information of the vardek command, under /usr/lib/debug/.build-id/
where gdb finds it by the build ID.")
include(CPack)
