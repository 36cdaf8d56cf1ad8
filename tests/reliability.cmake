# SPDX-License-Identifier: GPL-2.0-or-later
# Every way a run of the vardek command can end, with a guest that changed a
# mapped file: the bytes are all in the file. And the lost updates a private
# copy of a mapping would cause.
vardek_program(scribe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/reliability/scribe.cc)
vardek_test(reliability_test SOURCES reliability_test.cc PROGRAMS scribe vardek)
target_compile_definitions(reliability_test PRIVATE VARDEK_COMMAND="$<TARGET_FILE:vardek>")
