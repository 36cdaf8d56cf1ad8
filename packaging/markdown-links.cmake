# SPDX-License-Identifier: MIT
# vardek_markdown_links(FILE OUT): the targets of FILE's relative links
# ("[text](target)", without an anchor; addresses with a scheme left out),
# as written, relative to FILE's directory. For the install of the docs and
# the check of the installed ones.
function(vardek_markdown_links file out)
  file(READ ${file} text)
  # Each "](" marked, then square brackets and semicolons dropped: they
  # would keep a CMake list from splitting.
  string(REPLACE "](" " link-to:" text "${text}")
  string(REGEX REPLACE "[][;]" "" text "${text}")
  # Code is no link: the text between fences is left out (split at them,
  # the pieces alternate).
  string(REPLACE "```" ";" pieces "${text}")
  set(text "")
  set(prose TRUE)
  foreach(piece IN LISTS pieces)
    if(prose)
      string(APPEND text "${piece}")
      set(prose FALSE)
    else()
      set(prose TRUE)
    endif()
  endforeach()
  string(REGEX MATCHALL " link-to:[^)# ]+" links "${text}")
  set(targets)
  foreach(link IN LISTS links)
    string(SUBSTRING "${link}" 9 -1 target)
    if(NOT target MATCHES "^[a-z]+:")
      list(APPEND targets ${target})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
