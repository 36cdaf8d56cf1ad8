# SPDX-License-Identifier: GPL-2.0-or-later
# Each routine the library leaves out fails to compile, in C and in C++, with
# a message that names its bounded replacement:
#   cmake -DCC=vardek-cc -DCXX=vardek-c++ -DSOURCE=left_out.c -DWORK=dir -P left_out.cmake
file(MAKE_DIRECTORY ${WORK})
foreach(driver ${CC} "${CXX};-xc++")
  execute_process(COMMAND ${driver} -c ${SOURCE} -o ${WORK}/none.o
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${driver} does not compile the source without a call:\n${errors}")
  endif()
  foreach(pair strcpy:strlcpy strcat:strlcat strtok:strtok_r sprintf:snprintf vsprintf:vsnprintf)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 call)
    list(GET pair 1 replacement)
    execute_process(COMMAND ${driver} -DCALL_${call} -c ${SOURCE} -o ${WORK}/${call}.o
                    RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(status STREQUAL "0")
      message(FATAL_ERROR "${driver}: a call of ${call} compiled")
    endif()
    if(NOT errors MATCHES "${call}[^\n]* is unavailable: use ${replacement}\\(")
      message(FATAL_ERROR "${driver}: the error for ${call} does not name ${replacement}:\n${errors}")
    endif()
  endforeach()
endforeach()
