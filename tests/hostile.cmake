# SPDX-License-Identifier: GPL-2.0-or-later
# Hostile guests: escapes from the root, writes into code, exhaustion of
# descriptors, stack, processes and budget. The guest bringing its own _start
# is copied into each test's root, so that it can exec itself.
vardek_program(hostile BARE SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/hostile/hostile.cc)
target_include_directories(hostile PRIVATE ${PROJECT_SOURCE_DIR})
vardek_test(hostile_test SOURCES hostile_test.cc PROGRAMS hostile mintfel vardek)
vardek_program(hostile_entry BARE SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/hostile/untranslatable-entry.cc)
add_dependencies(hostile_test hostile_entry)
