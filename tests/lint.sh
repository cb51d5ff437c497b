#!/usr/bin/env bash
# Lints every tracked script: shellcheck over the shell scripts (by their .sh
# name, a first line "# shellcheck shell=...", or a #! line that runs sh, bash
# or dash, directly or through env) and pyflakes over the Python (by their .py
# name or a #! line that runs python). A tracked file that is executable or
# starts with #! and is neither is named and fails the test, so that no script
# goes unread. Any finding fails the test.
set -euo pipefail
cd "$1"
shell=() python=() unread=()
while IFS= read -r -d '' entry; do
    mode=${entry%% *}
    file=${entry#*$'\t'}
    [ -f "$file" ] || continue
    first=$(head -n 1 "$file" | tr -d '\0')
    # The interpreter a #! line names, through env or not.
    interpreter=
    if [[ $first == '#!'* ]]; then
        read -r -a words <<<"${first#'#!'}"
        interpreter=${words[0]##*/}
        [ "$interpreter" != env ] || interpreter=${words[1]:-}
    fi
    case $file:$interpreter:$first in
        *.sh:* | *:sh:* | *:bash:* | *:dash:* | *::'# shellcheck shell='*) shell+=("$file") ;;
        *.py:* | *:python*) python+=("$file") ;;
        *)
            [ "$mode" != 100755 ] && [ -z "$interpreter" ] || unread+=("$file") ;;
    esac
done < <(git ls-files -z --stage)
status=0
if [ ${#unread[@]} -gt 0 ]; then
    echo "Neither shell nor Python, so not linted: ${unread[*]}"
    status=1
fi
echo "shellcheck: ${#shell[@]} scripts"
shellcheck --external-sources --source-path=SCRIPTDIR "${shell[@]}" || status=1
echo "pyflakes: ${#python[@]} files"
pyflakes3 "${python[@]}" || status=1
exit "$status"
