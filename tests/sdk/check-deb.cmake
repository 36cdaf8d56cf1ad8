# SPDX-License-Identifier: MIT
# Packs this build as .deb files (vardek and vardek-dbgsym) and checks what
# they hold and depend on, that lintian finds no error and no warning in
# them, and that the harness tests of harness/ run against their files:
#   cmake -DBUILD=DIR -DWORK=DIR -DGENERATOR=G -P check-deb.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE status)
file(GLOB deb ${WORK}/vardek_*.deb)
file(GLOB dbgsym ${WORK}/vardek-dbgsym_*.deb)
if(NOT status STREQUAL "0" OR NOT deb OR NOT dbgsym)
  message(FATAL_ERROR "cpack -G DEB failed (${status})")
endif()
execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE contents RESULT_VARIABLE status)
execute_process(COMMAND dpkg-deb -f ${deb} Depends OUTPUT_VARIABLE depends)
message("${deb}\nDepends: ${depends}${contents}")
foreach(file usr/bin/vardek usr/include/vardek/syscall.h usr/include/vardek/assert.h
             usr/lib/vardek/program.ld usr/lib/vardek/libvardek_abi.a
             usr/lib/vardek/objects/.*/user/entry.cc.o usr/lib/cmake/Vardek/VardekConfig.cmake
             usr/lib/cmake/Vardek/vardek-toolchain.cmake usr/share/doc/vardek/LICENSE
             usr/share/doc/vardek/NOTICE usr/include/vardek/harness.h
             usr/include/vardek/kernel/trap.h usr/include/vardek/engine/error.h
             usr/lib/vardek/libvardek_harness.a usr/lib/cmake/Vardek/VardekHarness.cmake
             usr/lib/cmake/Vardek/VardekHarnessTest.cmake usr/share/doc/vardek/docs/testing.md
             usr/bin/vardek-cc usr/bin/vardek-c[+][+] usr/lib/pkgconfig/vardek.pc
             usr/lib/vardek/libvardek_ext.a usr/lib/vardek/libvardek_runtime.a
             usr/include/vardek-ext/stdlib.h
             usr/share/doc/vardek/copyright usr/share/doc/vardek/changelog.gz
             usr/share/man/man1/vardek.1.gz usr/share/man/man1/backtrace.1.gz
             usr/share/bash-completion/completions/vardek usr/share/lintian/overrides/vardek
             # The README and what it links to, at their places in the tree.
             usr/share/doc/vardek/README.md usr/share/doc/vardek/docs/debugging-tools.md
             usr/share/doc/vardek/cli/README.md usr/share/doc/vardek/kernel/README.md
             # The Python package, where Debian's python3 imports from.
             usr/lib/python3/dist-packages/vardek/__init__.py
             usr/lib/python3/dist-packages/vardek/pytest_plugin.py
             usr/lib/python3/dist-packages/vardek/harness[.]cpython-[0-9]+-x86_64-linux-gnu[.]so
             # The runtime's sources, where gdb finds them.
             usr/share/vardek/source/lib/user/console.cc usr/share/vardek/source/ext/strtol.cc)
  if(NOT contents MATCHES " \\./${file}\n")
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
# What building guest programs needs (pkg-config and make for a Makefile),
# and harness tests (GoogleTest, pytest and the python3 the module is built
# for); `vardek` itself is a static executable. gdb and valgrind are
# suggested.
foreach(package g\\+\\+ lib32gcc-12-dev lib32stdc\\+\\+-12-dev libgtest-dev python3-pytest
                "python3 \\(>= 3\\.[0-9]+~\\)" "python3 \\(<< 3\\.[0-9]+\\)" pkg-config make)
  if(NOT depends MATCHES "(^|, )${package}( |,|\n|$)")
    message(FATAL_ERROR "the package does not depend on ${package}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb -f ${deb} Suggests OUTPUT_VARIABLE suggests)
foreach(package gdb valgrind)
  if(NOT suggests MATCHES "(^|, )${package}( |,|\n|$)")
    message(FATAL_ERROR "the package does not suggest ${package}: ${suggests}")
  endif()
endforeach()

# The binaries are stripped (vardek and the Python module); the debug
# information of each, named by its build ID, is in vardek-dbgsym, which needs
# this very vardek.
string(REGEX MATCH "usr/lib/python3/dist-packages/vardek/harness[^\n]*[.]so" module "${contents}")
execute_process(COMMAND dpkg-deb -c ${dbgsym} OUTPUT_VARIABLE debug_contents)
execute_process(COMMAND dpkg-deb -f ${dbgsym} Depends OUTPUT_VARIABLE depends)
message("${dbgsym}\nDepends: ${depends}${debug_contents}")
foreach(binary usr/bin/vardek ${module})
  execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb} COMMAND tar -xO ./${binary}
                  COMMAND file - OUTPUT_VARIABLE kind)
  if(NOT kind MATCHES ", stripped" OR NOT kind MATCHES "BuildID\\[sha1\\]=(..)([0-9a-f]+)")
    message(FATAL_ERROR "${binary} is not stripped, or has no build ID: ${kind}")
  endif()
  set(debug_file usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  if(NOT debug_contents MATCHES " \\./${debug_file}\n")
    message(FATAL_ERROR "vardek-dbgsym lacks ${debug_file}, the debug information of ${binary}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb -f ${deb} Version OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT depends MATCHES "^vardek \\(= ${version}\\)")
  message(FATAL_ERROR "vardek-dbgsym does not depend on vardek ${version}: ${depends}")
endif()

# The relative links of the installed documentation lead to installed files.
include(${CMAKE_CURRENT_LIST_DIR}/../../packaging/markdown-links.cmake)
execute_process(COMMAND dpkg-deb -x ${deb} ${WORK}/docs COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE docs ${WORK}/docs/usr/share/doc/vardek/*.md)
foreach(doc IN LISTS docs)
  get_filename_component(dir ${doc} DIRECTORY)
  vardek_markdown_links(${doc} targets)
  foreach(target IN LISTS targets)
    if(NOT EXISTS ${dir}/${target})
      message(FATAL_ERROR "${doc}: the link to ${target} leads nowhere")
    endif()
  endforeach()
endforeach()

# lintian, with the package's own overrides; an info line is not a finding.
find_program(LINTIAN lintian REQUIRED)
execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${deb} ${dbgsym}
                RESULT_VARIABLE status OUTPUT_VARIABLE findings ERROR_VARIABLE findings)
message("lintian: ${findings}")
if(NOT status STREQUAL "0" OR findings MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian finds errors or warnings:\n${findings}")
endif()

# Installed, the Python package needs no setting: Debian's python3 imports
# from the package's directory.
execute_process(COMMAND /usr/bin/python3 -c "import sys; print(sys.path)" OUTPUT_VARIABLE path
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT path MATCHES "'/usr/lib/python3/dist-packages'")
  message(FATAL_ERROR "python3 does not import from /usr/lib/python3/dist-packages: ${path}")
endif()

# The harness from the package's files, unpacked anywhere: the project of
# harness/ builds against them and its tests pass, those in C++ and in Python.
include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)
step(dpkg-deb -x ${deb} ${WORK}/unpacked)
step(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/harness -B ${WORK}/harness -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${WORK}/unpacked/usr)
step(${CMAKE_COMMAND} --build ${WORK}/harness)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/harness --output-on-failure)
