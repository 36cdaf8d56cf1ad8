# SPDX-License-Identifier: GPL-2.0-or-later
# The gdb stub: its protocol against a fake target (host code only), and the
# machine's gdb in batch mode against `vardek run --gdb` of a real program.
add_executable(gdb_stub_test ${CMAKE_CURRENT_LIST_DIR}/gdb_stub_test.cc)
target_link_libraries(gdb_stub_test PRIVATE vardek_gdb_stub vardek_host_flags GTest::gtest_main)
set_target_properties(gdb_stub_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(gdb_stub_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The program under the debugger: its own code at -O0, so that every local
# lives on the stack and every line has code; the runtime stays as shipped.
vardek_program(stepper SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs/gdb/stepper.cc)
vardek_program(watched SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs/gdb/watched.cc)
vardek_program(spawner SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs/gdb/spawner.cc)
vardek_program(filer SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs/gdb/filer.cc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/programs/gdb/stepper.cc
                            ${CMAKE_CURRENT_LIST_DIR}/programs/gdb/watched.cc
                            PROPERTIES COMPILE_OPTIONS -O0)

find_program(VARDEK_GDB gdb REQUIRED)
add_executable(gdb_session_test ${CMAKE_CURRENT_LIST_DIR}/gdb_session_test.cc)
target_link_libraries(gdb_session_test PRIVATE vardek_host_flags GTest::gtest_main)
target_compile_definitions(gdb_session_test PRIVATE VARDEK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                           VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VARDEK_COMMAND="$<TARGET_FILE:vardek>"
                           VARDEK_GDB="${VARDEK_GDB}" VARDEK_OBJDUMP="${CMAKE_OBJDUMP}")
add_dependencies(gdb_session_test vardek stepper watched spawner filer)
set_target_properties(gdb_session_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(gdb_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The chaos run's short form: two dozen runs, four side by side, of gdb clients that
# continue, step back, detach, kill and quit, under deadlines and signals,
# each judged by the bytes it left (the long form: scripts/fuzz gdb SECONDS).
add_test(NAME gdb_chaos_short
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/gdb_chaos.py --build ${CMAKE_BINARY_DIR}
                 --gdb ${VARDEK_GDB} --runs 24 --jobs 4 --seed 1)
set_tests_properties(gdb_chaos_short PROPERTIES TIMEOUT 300)
