#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# cli/README.md, which the README names as the place for every option of
# vardek, against `vardek --help`: each option --help names has its entry
# there (the option in backquotes).
#   check-cli-readme.sh VARDEK CLI_README
set -euo pipefail
vardek=$1 readme=$2
failed=0
for option in $("$vardek" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
  if ! grep -qF -- "\`$option" "$readme"; then
    echo "cli/README.md: $option is in \`vardek --help' but has no entry (\`$option ...\`) in $readme" >&2
    failed=1
  fi
done
exit $failed
