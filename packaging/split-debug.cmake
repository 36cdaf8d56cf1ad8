# SPDX-License-Identifier: MIT
# An installed binary (vardek, the Python module) without its debug
# information, and that information in a file of its own where gdb finds it
# by the build ID, as Debian's -dbgsym packages have it. Included by the
# install step of each part:
#   VARDEK_BUILT     the build's binary
#   VARDEK_CACHE     a directory of the build for the debug file made from it
#   VARDEK_ROOT      where the installation goes (DESTDIR and prefix)
#   VARDEK_INSTALLED the binary's path in it
#   VARDEK_PART      "binary": the installed binary, stripped, with a link
#                    to its debug file; "debug": lib/debug/.build-id/XX/REST.debug
#   VARDEK_READELF, VARDEK_OBJCOPY, VARDEK_STRIP
execute_process(COMMAND ${VARDEK_READELF} -n ${VARDEK_BUILT} OUTPUT_VARIABLE notes
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${VARDEK_BUILT} has no build ID")
endif()
set(id_path ${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)

# Made once per build of the binary (it takes a while), the same bytes for both
# parts.
set(debug ${VARDEK_CACHE}/${id_path})
if(NOT EXISTS ${debug})
  file(REMOVE_RECURSE ${VARDEK_CACHE})
  get_filename_component(dir ${debug} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${VARDEK_OBJCOPY} --only-keep-debug --compress-debug-sections
                          ${VARDEK_BUILT} ${debug}.new COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${debug}.new PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME ${debug}.new ${debug})
endif()

if(VARDEK_PART STREQUAL "binary")
  set(stripped ${VARDEK_ROOT}/${VARDEK_INSTALLED})
  execute_process(COMMAND ${VARDEK_STRIP} --remove-section=.comment --remove-section=.note
                          ${VARDEK_STRIP_OPTIONS} ${stripped} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${VARDEK_OBJCOPY} --add-gnu-debuglink=${debug} ${stripped}
                  COMMAND_ERROR_IS_FATAL ANY)
else()
  set(installed ${VARDEK_ROOT}/lib/debug/.build-id/${id_path})
  message(STATUS "Installing: ${installed}")
  get_filename_component(dir ${installed} DIRECTORY)
  file(COPY ${debug} DESTINATION ${dir})
endif()
