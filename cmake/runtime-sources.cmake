# SPDX-License-Identifier: MIT
# The runtime's sources in an installation, where gdb finds them by itself:
# they go to share/vardek/source/ (lib/ and ext/ as in the tree), and the
# installed objects and archives of the runtime, the extension library and
# the ABI archive get that installation's share/vardek/source/lib as their
# compile directory (runtime-compile-dir.cmake). The file names stay
# "../lib/user/console.cc", which that directory resolves; programs linked
# against the installation carry both into their debug files.
set(vardek_source_dir ${CMAKE_INSTALL_DATADIR}/vardek/source)
foreach(dir lib ext)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${vardek_source_dir}/${dir}
          FILES_MATCHING PATTERN "*.cc" PATTERN "*.h" PATTERN "*.ld" PATTERN "cstdio"
          PATTERN "cstdlib" PATTERN "cstring" PATTERN "cwchar" PATTERN "cinttypes")
endforeach()
install(CODE "
  set(VARDEK_LIB_DIR \"${vardek_lib_dir}\")
  set(VARDEK_SOURCE_DIR \"${vardek_source_dir}\")
  set(VARDEK_COMPILE_DIR \"${VARDEK_RUNTIME_COMPILE_DIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/runtime-compile-dir.cmake\")")
