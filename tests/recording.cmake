# SPDX-License-Identifier: GPL-2.0-or-later
# Recordings and replays as commands, with a program that reads files and
# console input, runs a child that lists a directory and maps a file, and
# ends every way a run can.
vardek_program(record_journey SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/record/journey.cc)
vardek_test(recording_test SOURCES recording_test.cc PROGRAMS record_journey vardek
            LIBRARIES vardek_record)
target_compile_definitions(recording_test PRIVATE VARDEK_COMMAND="$<TARGET_FILE:vardek>")
