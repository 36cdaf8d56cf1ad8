# SPDX-License-Identifier: GPL-2.0-or-later
# The differential test against the processor (differential/): random i386
# programs and every budget of a set of loop shapes, each run under vardek
# and natively on this host. A fixed, short set of seeds here; the long run
# is `scripts/fuzz differential`.
add_executable(differential-native differential/native.cc)
target_link_libraries(differential-native PRIVATE vardek_host_flags)
set_target_properties(differential-native PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(differential ${CMAKE_CURRENT_SOURCE_DIR}/differential/differential.py
    --vardek $<TARGET_FILE:vardek> --native $<TARGET_FILE:differential-native> --jobs 2)
add_test(NAME differential_programs COMMAND Python3::Interpreter ${differential}
         programs --seeds 1-20)
set_tests_properties(differential_programs PROPERTIES TIMEOUT 300)
# One test per loop shape, so that they run side by side.
foreach(shape dec-jnz cmp-jl loop loopnz loopz if-inside div-inside rep-movsb side-exit
        side-exit-store search-je break-middle nested call-inside rep-stos-down random-loops
        random-mixed random-control)
  add_test(NAME differential_budgets.${shape} COMMAND Python3::Interpreter ${differential}
           budgets --shapes ${shape} --seeds 1-2)
  set_tests_properties(differential_budgets.${shape} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
