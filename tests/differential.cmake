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
    --vardek $<TARGET_FILE:vardek> --native $<TARGET_FILE:differential-native> --jobs 4)
# Under the sanitizers a smaller set: the guest code runs on the same engine
# either way, and what the sanitizers watch (vardek, the native runner) is
# exercised by a few cases as well as by many.
if(VARDEK_SANITIZE)
  set(program_seeds 1-4)
  set(budget_shapes side-exit-store search-je rep-movsb call-inside)
else()
  set(program_seeds 1-10)
  set(budget_shapes dec-jnz cmp-jl loop loopnz loopz if-inside div-inside rep-movsb side-exit
      side-exit-store search-je break-middle nested call-inside rep-stos-down random-loops)
endif()
add_test(NAME differential_programs COMMAND Python3::Interpreter ${differential}
         programs --seeds ${program_seeds})
set_tests_properties(differential_programs PROPERTIES TIMEOUT 300)
# One test per loop shape, one program each.
foreach(shape ${budget_shapes})
  add_test(NAME differential_budgets.${shape} COMMAND Python3::Interpreter ${differential}
           budgets --shapes ${shape} --seeds 1)
  set_tests_properties(differential_budgets.${shape} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
