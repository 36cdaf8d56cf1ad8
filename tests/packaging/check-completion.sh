#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion as bash runs it: each row is a command line typed up
# to the cursor and the words offered there, for the built vardek.
#   check-completion.sh COMPLETION BIN_DIR
set -uo pipefail
completion=$1 bin=$(cd "$2" && pwd)
# shellcheck source=/dev/null
source "$completion"
failed=0
for command in vardek backtrace; do
  if [[ $(complete -p "$command" 2>&1) != "complete -F _vardek $command" ]]; then
    echo "no completion for $command: $(complete -p "$command" 2>&1)" >&2
    failed=1
  fi
done

# A scratch directory with a program and a directory to complete.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir root && touch prog

# The words offered for LINE, sorted, as bash has them in COMPREPLY.
offered() {
  COMP_LINE=$1 COMP_POINT=${#1}
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vardek "${COMP_WORDS[0]}" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]-}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local line=$1 want=$2 got
  got=$(offered "$line")
  if [[ $got != "$want" ]]; then
    echo "'$line': offered '$got', expected '$want'" >&2
    failed=1
  fi
}

v=$bin/vardek
# Every option --help lists, found by another reading of it.
mapfile -t options < <("$v" --help | grep -oE -- '^  --[a-z][a-z0-9-]*(=[a-z]+|=)?' | sed 's/^  //')
# WORDS sorted, on one line.
sorted() { printf '%s\n' "$@" | sort -u | tr '\n' ' ' | sed 's/ $//'; }
expect "$v " "--help --version backtrace flame replay run"
expect "$v r" "replay run"
expect "$v ru" "run"
expect "$v run --" "$(sorted "${options[@]}" --help --)"
expect "$v run --tra" "$(sorted "${options[@]}" | tr ' ' '\n' | grep '^--tra' | tr '\n' ' ' | sed 's/ $//')"
# Call names after "=" and ",", "!" before one; bash keeps what precedes
# the last "=", so the words offered start after it.
expect "$v run --trace=op" "open"
expect "$v run --trace=open,re" "open,read open,readdir open,remove"
expect "$v run --trace=!wr" "!write"
expect "$v run --trace=%" "$("$v" --help | grep -o '%[a-z]\+' | sort -u | tr '\n' ' ' | sed 's/ $//')"
# Values: a directory, a file, nothing for a number.
expect "$v run --root " "root"
expect "$v run --root=r" "root"
expect "$v run --trace-file p" "prog"
expect "$v run --budget " ""
# PROGRAM and its arguments are files; options stop at PROGRAM and at --.
expect "$v run --root root p" "prog"
expect "$v run prog --r" ""
expect "$v run -- --r" ""
expect "$v run --stats prog r" "root"
expect "$v backtrace p" "prog"
expect "$v flame p" "prog"
expect "$v flame prog -" "-o"
expect "$v flame prog -o p" "prog"
expect "$v run --timeline p" "prog"
# A replay takes one FILE.
expect "$v replay --stats p" "prog"
expect "$v replay prog " ""
expect "$v run --record p" "prog"
expect "$v backtrace prog 0x" ""
expect "$bin/backtrace p" "prog"
expect "$bin/backtrace prog " ""
# The classes are whatever %NAME words --help names.
mkdir fake
echo "  --trace=CALLS  calls, or classes: %file, %desc" >fake/help
printf '#!/bin/sh\nexec cat %s\n' "$scratch/fake/help" >fake/vardek
chmod +x fake/vardek
expect "$scratch/fake/vardek run --trace=%" "%desc %file"
expect "$scratch/fake/vardek run --trace=open,!%f" "open,!%file"
exit $failed
