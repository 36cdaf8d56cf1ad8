# SPDX-License-Identifier: GPL-2.0-or-later
# What the package adds beside the build: the man pages against the --help
# texts they come from, and the bash completion as bash runs it; and the
# option notes of cli/README.md against the same --help.
add_test(NAME packaging_man_pages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-man-pages.sh
          $<TARGET_FILE_DIR:vardek> ${CMAKE_BINARY_DIR}/packaging/man)
add_test(NAME packaging_completion
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-completion.sh
          ${CMAKE_BINARY_DIR}/packaging/completion/vardek $<TARGET_FILE_DIR:vardek>)
add_test(NAME cli_readme_options
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-cli-readme.sh $<TARGET_FILE:vardek>
          ${CMAKE_SOURCE_DIR}/cli/README.md)
