# SPDX-License-Identifier: GPL-2.0-or-later
# The SDK as a user meets it: install this build into a fresh prefix, then
# configure, build and test the projects under tests/sdk against it.
add_test(NAME sdk_install_and_use
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/sdk-check
          -DGENERATOR=${CMAKE_GENERATOR} -DSANITIZED=${VARDEK_SANITIZE}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/sdk/check.cmake)
set_tests_properties(sdk_install_and_use PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# The .deb of the same tree: its files, its dependencies, and the harness
# tests of tests/sdk/harness against its unpacked files.
add_test(NAME sdk_deb
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/deb-check
          -DGENERATOR=${CMAKE_GENERATOR} -P ${CMAKE_CURRENT_SOURCE_DIR}/sdk/check-deb.cmake)
set_tests_properties(sdk_deb PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# A project's own harness tests, against the installed SDK and the build's.
add_test(NAME sdk_harness
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/harness-check
          -DGENERATOR=${CMAKE_GENERATOR} -P ${CMAKE_CURRENT_SOURCE_DIR}/sdk/check-harness.cmake)
set_tests_properties(sdk_harness PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

# Without CMake, from this build: bin/vardek-cc, bin/vardek-c++ and
# lib/pkgconfig/vardek.pc (the installed ones are checked by sdk_install_and_use).
add_test(NAME sdk_without_cmake
  COMMAND ${CMAKE_COMMAND} -DBIN=${CMAKE_BINARY_DIR}/bin -DPC=${CMAKE_BINARY_DIR}/lib/pkgconfig
          -DVARDEK=${VARDEK_COMMAND} -DWORK=${CMAKE_BINARY_DIR}/without-cmake-check
          -P ${CMAKE_CURRENT_SOURCE_DIR}/sdk/without-cmake.cmake)

# The man pages and the completion the package installs.
include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
