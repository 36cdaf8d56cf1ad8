# SPDX-License-Identifier: GPL-2.0-or-later
# The extension library (ext/): its functions called by symbol against the
# host's C library, one C source built for both and compared line by line,
# the C++ forms of the headers in a program built with -Werror, and each
# unbounded call the library leaves out failing to compile with its message.
set(extension_programs ${CMAKE_CURRENT_SOURCE_DIR}/programs/extension)
vardek_program(extension_library SOURCES ${extension_programs}/library.c)
vardek_test(extension_test SOURCES extension_test.cc PROGRAMS extension_library)
target_compile_definitions(extension_test PRIVATE VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The same C source on both C libraries: the outputs must match byte for byte.
vardek_program(extension_agree SOURCES ${extension_programs}/agree.c)
add_executable(extension_agree_host ${extension_programs}/agree.c)
target_link_libraries(extension_agree_host PRIVATE vardek_host_flags)
set_target_properties(extension_agree_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME extension_agrees_with_host
  COMMAND ${CMAKE_COMMAND} -DVARDEK=${VARDEK_COMMAND} -DGUEST=$<TARGET_FILE:extension_agree>
          -DHOST=$<TARGET_FILE:extension_agree_host> -P ${extension_programs}/compare.cmake)

# The C++ forms of the C headers and the header-only library; the library's
# own checks end the program through the panic report.
vardek_program(extension_headers_cxx SOURCES ${extension_programs}/headers.cc)
add_test(NAME extension_headers_cxx COMMAND extension_headers_cxx)
add_test(NAME extension_headers_cxx_at COMMAND extension_headers_cxx at)
set_tests_properties(extension_headers_cxx_at PROPERTIES PASS_REGULAR_EXPRESSION
  "User process ABORT at \\.\\./ext/cxx_library_errors\\.cc:[0-9]+ in __throw_out_of_range_fmt\\(\\): array::at: __n \\(which is 9\\) >= _Nm \\(which is 8\\)\nCall stack: 0x")
add_test(NAME extension_headers_cxx_value COMMAND extension_headers_cxx value)
set_tests_properties(extension_headers_cxx_value PROPERTIES PASS_REGULAR_EXPRESSION
  "User process ABORT at \\.\\./ext/abort\\.cc:[0-9]+ in abort\\(\\): abort\\(\\) called\nCall stack: 0x")
foreach(source agree.c headers.cc library.c)
  set_source_files_properties(${extension_programs}/${source} PROPERTIES COMPILE_OPTIONS -Werror)
endforeach()

# The unbounded calls the library leaves out: each fails to compile, in C and
# in C++, naming its bounded replacement (through the build's vardek-cc).
add_test(NAME extension_left_out_calls_fail
  COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_BINARY_DIR}/bin/vardek-cc -DCXX=${CMAKE_BINARY_DIR}/bin/vardek-c++
          -DSOURCE=${extension_programs}/left_out.c -DWORK=${CMAKE_CURRENT_BINARY_DIR}/left-out-check
          -P ${extension_programs}/left_out.cmake)
