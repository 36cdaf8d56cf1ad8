#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The man pages against the --help texts they are made from: every option
# --help names is in the page, and so are the sections --help has not.
#   check-man-pages.sh BIN_DIR MAN_DIR
set -euo pipefail
bin=$1 man=$2
failed=0

# The page's text without roff's escapes and fonts.
text_of() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\[,/]//g' "$1"; }

check() {
  local page=$1 help=$2 sections=("${@:3}") text option section
  text=$(text_of "$page")
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    if [[ $text != *"$option"* ]]; then
      echo "${page##*/}: $option is in --help but not in the page" >&2
      failed=1
    fi
  done
  for section in "${sections[@]}"; do
    if ! grep -q "^\.SH \"\?$section\"\?$" "$page"; then
      echo "${page##*/}: no section $section" >&2
      failed=1
    fi
  done
}

common=(NAME SYNOPSIS DESCRIPTION FILES EXAMPLES "SEE ALSO")
check "$man/vardek.1" "$("$bin/vardek" --help)" "${common[@]}" "EXIT STATUS"
check "$man/backtrace.1" "$("$bin/backtrace" --help)" "${common[@]}"
# Each option of `vardek run` heads a paragraph of its own, the option and
# its value alone on the line as --help writes them ("--root DIR",
# "--trace=CALLS", "--trace-times=clock", "--gdb-history SIZE"), as help2man
# makes it from an option line it could parse, not run together with the
# start of its text.
text=$(text_of "$man/vardek.1")
while IFS= read -r heading; do
  if ! grep -qxF -- "$heading" <<<"$text"; then
    echo "vardek.1: \"$heading\" is not the heading of a paragraph of its own" >&2
    failed=1
  fi
done < <("$bin/vardek" --help | grep -oE -- '^  --[a-z][a-z0-9-]*([=[][^ ]*| [A-Z][A-Z.]*\b)*' |
         sed 's/^  //' | sort -u)
exit $failed
