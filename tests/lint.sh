#!/usr/bin/env bash
# Lints every tracked script: shellcheck over the shell scripts (by their
# .sh name or a bash or sh first line) and pyflakes over the Python (by their
# .py name or a python first line). Any finding fails the test.
set -euo pipefail
cd "$1"
shell=() python=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    first=$(head -n 1 "$file" | tr -d '\0')
    case $file:$first in
        *.sh:* | *:'#!'*bash* | *:'#!/bin/sh'*) shell+=("$file") ;;
        *.py:* | *:'#!'*python*) python+=("$file") ;;
    esac
done < <(git ls-files -z)
status=0
echo "shellcheck: ${#shell[@]} scripts"
shellcheck --external-sources --source-path=SCRIPTDIR "${shell[@]}" || status=1
echo "pyflakes: ${#python[@]} files"
pyflakes3 "${python[@]}" || status=1
exit "$status"
