# SPDX-License-Identifier: MIT
# step(COMMAND...): runs a command of an SDK check and stops the check, naming
# the command, when it fails.
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()
