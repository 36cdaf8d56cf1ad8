# SPDX-License-Identifier: GPL-2.0-or-later
# The harness from Python: vardek.harness and vardek.pytest_plugin of this
# build, run by the system's python3 under pytest against a small program.
vardek_program(python_subject SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/python/subject.c)
add_test(NAME python_harness
  COMMAND ${VARDEK_PYTHON} -m pytest -p vardek.pytest_plugin -p no:cacheprovider -q
          --vardek-roots=${CMAKE_CURRENT_BINARY_DIR}/python-roots
          ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_harness PROPERTIES
  ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;VARDEK_PROGRAM_python_subject=$<TARGET_FILE:python_subject>"
  ENVIRONMENT_MODIFICATION "${VARDEK_PYTHON_ENVIRONMENT}"
  TIMEOUT 120)
