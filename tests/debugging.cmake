# SPDX-License-Identifier: GPL-2.0-or-later
# The symbolizer behind `vardek backtrace`, against the real programs and
# their separate debug files. The suite reads ELF files with libelf itself, and
# takes addr2line as a second, independent reader of the same line tables.
find_package(PkgConfig REQUIRED)
find_program(VARDEK_CALLGRIND_ANNOTATE callgrind_annotate REQUIRED)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw libelf)

# A real panic: memcpy's check fails three calls deep.
vardek_program(debugging_nullcopy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/nullcopy.cc)
# A fault at an instruction that is also a call's return address.
vardek_program(debugging_crash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/crash.cc)
# A fault inside a function inlined into main.
vardek_program(debugging_inlined SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/inlined.c)
# Leaves without frames: call stacks by the call-frame information.
vardek_program(debugging_frameless SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/frameless.cc)
# Calls on a path, on a descriptor and one that fails, for the trace's options.
vardek_program(debugging_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/reader.cc)
# A known hot function, for the profile.
vardek_program(profile_hot SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/profile/hot.cc)
# A leaf called from two callers, twice as often from one, for the flame graph.
vardek_program(profile_callers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/profile/callers.cc)

vardek_test(backtrace_test SOURCES backtrace_test.cc backtrace_panic_test.cc
            PROGRAMS mintfel dropfel debugging_nullcopy debugging_inlined
            LIBRARIES vardek_symbols PkgConfig::LIBDW)
target_compile_definitions(backtrace_test PRIVATE VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           VARDEK_ADDR2LINE="${CMAKE_ADDR2LINE}" VARDEK_OBJCOPY="${CMAKE_OBJCOPY}")

# A parent whose child panics.
vardek_program(debugging_parent SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/parent.cc)

# The observing side of `vardek run` (call stacks, --symbolize, --profile,
# --stats, the trace options) and `vardek backtrace`, as commands.
vardek_test(debugging_command_test SOURCES debugging_command_test.cc
            PROGRAMS vardek debugging_crash debugging_nullcopy debugging_parent debugging_frameless
                     debugging_reader debugging_inlined
                     profile_hot profile_callers mintfel dropfel joinfel
            LIBRARIES vardek_kernel)
target_compile_definitions(debugging_command_test PRIVATE VARDEK_COMMAND="$<TARGET_FILE:vardek>"
                           VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           VARDEK_CALLGRIND_ANNOTATE="${VARDEK_CALLGRIND_ANNOTATE}")

# The README's console examples (run, trace, backtrace, gdb), run as written
# against this build, so that they cannot drift from what the commands print.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME readme_examples
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/readme_examples.py
                 ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(readme_examples PROPERTIES TIMEOUT 120)

# The pictures (vardek flame, vardek run --timeline) loaded by headless
# Chromium: hover texts from its DOM, the drawing from its screenshots, which
# stay in pictures/ here (docs/pictures/ shows them).
find_program(VARDEK_CHROMIUM chromium REQUIRED)
foreach(picture flame timeline)
  add_test(NAME pictures_${picture}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/pictures.py
                   $<TARGET_FILE:vardek> $<TARGET_FILE_DIR:vardek> ${VARDEK_CHROMIUM}
                   ${CMAKE_CURRENT_BINARY_DIR}/pictures ${picture})
  set_tests_properties(pictures_${picture} PROPERTIES TIMEOUT 180)
endforeach()
