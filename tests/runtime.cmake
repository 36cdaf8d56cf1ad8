# SPDX-License-Identifier: GPL-2.0-or-later
# The runtime and the example programs, driven through the harness inside real
# i386 programs: the deliverables themselves, plus three small programs for what
# calling functions cannot reach (the real _start, the compiler's own calls of
# the division routines, a frame chain built by compiled code).
set(runtime_programs ${CMAKE_CURRENT_SOURCE_DIR}/programs/runtime)
vardek_program(runtime_divide SOURCES ${runtime_programs}/divide.cc)
vardek_program(runtime_arguments SOURCES ${runtime_programs}/arguments.cc)
vardek_program(runtime_frames SOURCES ${runtime_programs}/frames.cc)

set(runtime_deliverables mintfel dropfel joinfel)

vardek_test(syscall_test SOURCES syscall_test.cc PROGRAMS ${runtime_deliverables} runtime_arguments)
vardek_test(string_test SOURCES string_test.cc PROGRAMS mintfel LIBRARIES bsd)
vardek_test(arithmetic_test SOURCES arithmetic_test.cc PROGRAMS mintfel runtime_divide)
vardek_test(debug_test SOURCES debug_test.cc PROGRAMS mintfel runtime_frames)
vardek_test(examples_test SOURCES examples_test.cc PROGRAMS ${runtime_deliverables})
# The calls that formatting and division make, counted on each deliverable;
# objdump reads the programs' symbols and instructions.
vardek_test(runtime_calls_test SOURCES runtime_calls_test.cc PROGRAMS ${runtime_deliverables})
target_compile_definitions(runtime_calls_test PRIVATE VARDEK_OBJDUMP="${CMAKE_OBJDUMP}")

# The report tests compare line numbers with the sources; the link tests read
# the runtime's own object files.
foreach(suite syscall_test string_test arithmetic_test debug_test examples_test)
  target_compile_definitions(${suite} PRIVATE VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endforeach()
target_compile_definitions(examples_test PRIVATE
  VARDEK_RUNTIME_OBJECTS="$<JOIN:$<TARGET_OBJECTS:vardek_runtime>,:>")
add_dependencies(examples_test vardek_runtime)
