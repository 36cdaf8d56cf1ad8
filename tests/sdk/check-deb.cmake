# SPDX-License-Identifier: MIT
# Packs this build as a .deb and checks what it holds and depends on, and
# that the harness tests of harness/ run against its files:
#   cmake -DBUILD=DIR -DWORK=DIR -DGENERATOR=G -P check-deb.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE status)
file(GLOB debs ${WORK}/*.deb)
if(NOT status STREQUAL "0" OR NOT debs)
  message(FATAL_ERROR "cpack -G DEB failed (${status})")
endif()
list(GET debs 0 deb)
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
             usr/lib/cmake/Vardek/VardekHarnessTest.cmake usr/share/doc/vardek/testing.md
             usr/bin/vardek-cc usr/bin/vardek-c[+][+] usr/lib/pkgconfig/vardek.pc
             usr/lib/vardek/libvardek_ext.a usr/lib/vardek/libvardek_runtime.a
             usr/include/vardek-ext/stdlib.h)
  if(NOT contents MATCHES " \\./${file}\n")
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
# What building guest programs needs, and harness tests (GoogleTest); `vardek`
# itself is a static executable.
foreach(package g\\+\\+ lib32gcc-12-dev lib32stdc\\+\\+-12-dev libgtest-dev)
  if(NOT depends MATCHES "(^|, )${package}( |,|\n|$)")
    message(FATAL_ERROR "the package does not depend on ${package}")
  endif()
endforeach()

# The harness from the package's files, unpacked anywhere: the project of
# harness/ builds against them and its tests pass.
include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)
step(dpkg-deb -x ${deb} ${WORK}/unpacked)
step(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/harness -B ${WORK}/harness -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${WORK}/unpacked/usr)
step(${CMAKE_COMMAND} --build ${WORK}/harness)
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/harness --output-on-failure)
