# SPDX-License-Identifier: GPL-2.0-or-later
# C and C++ as their authors expect, in real i386 programs run under `vardek
# run`: each exits 0 when its checks hold, or prints the expected report.
# Built with -Werror, so a warning in C or C++ is a failure too.
set(language_programs ${CMAKE_CURRENT_SOURCE_DIR}/programs/language)
foreach(program statics:statics.cc many_destructors:many_destructors.cc headers_c:headers.c
                headers_cxx:headers.cc assertion:assertion.c)
  string(REPLACE ":" ";" program ${program})
  list(GET program 0 name)
  list(GET program 1 source)
  vardek_program(language_${name} SOURCES ${language_programs}/${source})
  set_source_files_properties(${language_programs}/${source} PROPERTIES COMPILE_OPTIONS -Werror)
endforeach()

add_test(NAME language_statics COMMAND language_statics)
add_test(NAME language_headers_c COMMAND language_headers_c)
add_test(NAME language_headers_cxx COMMAND language_headers_cxx)
add_test(NAME language_assertion_holds COMMAND language_assertion one two three four)
# The failures: each panic report names the place and says why.
add_test(NAME language_assertion_fails COMMAND language_assertion)
set_tests_properties(language_assertion_fails PROPERTIES PASS_REGULAR_EXPRESSION
  "User process ABORT at \\.\\./tests/programs/language/assertion\\.c:9 in main\\(\\): assertion `argc == 5' failed\\.")
add_test(NAME language_many_destructors COMMAND language_many_destructors)
set_tests_properties(language_many_destructors PROPERTIES PASS_REGULAR_EXPRESSION
  "User process ABORT at \\.\\./lib/user/atexit\\.cc:[0-9]+ in __cxa_atexit\\(\\): more than 32 objects with static storage need destructors")
