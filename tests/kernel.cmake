# SPDX-License-Identifier: GPL-2.0-or-later
# The user-mode kernel and the harness, driven with small bare i386 programs.
set(kernel_programs ${CMAKE_CURRENT_SOURCE_DIR}/programs/kernel)
vardek_program(kernel_probe BARE SOURCES ${kernel_programs}/probe.cc)
vardek_program(kernel_entry_check BARE SOURCES ${kernel_programs}/entry_check.cc)

vardek_test(kernel_test
  SOURCES kernel_loader_test.cc kernel_trap_test.cc kernel_native_test.cc kernel_cpu_test.cc
          kernel_services_test.cc kernel_command_test.cc
  PROGRAMS kernel_probe kernel_entry_check vardek hostile
  LIBRARIES vardek_kernel)
target_compile_definitions(kernel_test PRIVATE VARDEK_COMMAND="$<TARGET_FILE:vardek>")

# A program whose exit status is its verdict runs as a test under `vardek run`
# (a plain path: this CMake takes no generator expressions in the emulator).
set_target_properties(kernel_entry_check PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/bin/vardek;run")
add_test(NAME kernel_entry_check COMMAND kernel_entry_check alpha beta)
