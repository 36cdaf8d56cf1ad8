# SPDX-License-Identifier: MIT
# Writes one static archive from several, as an ar MRI script says:
#   cmake -DAR=ar -DSCRIPT=FILE -P merge-archives.cmake
# (a build step of the SDK's harness archive; see harness-package.cmake).
execute_process(COMMAND ${AR} -M INPUT_FILE ${SCRIPT} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${AR} -M < ${SCRIPT} failed (${status}):\n${output}")
endif()
