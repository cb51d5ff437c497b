# shellcheck shell=bash disable=SC2154,SC2034  # work, source_dir and failed are the caller's
# Shared by the release tools' tests: runs their cases and makes the
# repository they release from. Sourced, not run; the caller sets work (its
# temporary folder) and failed=0.

# Runs one case: check NAME STATUS PATTERN... -- COMMAND... runs COMMAND with
# its output in $work/output and passes when it ends with STATUS (a number,
# "nonzero" or "any") and its output has a line matching each extended regular
# expression PATTERN; "last:PATTERN" must match the last line, and "!TEXT"
# must appear nowhere.
check() {
    local name=$1 want=$2 status=0 pattern problems=
    shift 2
    local patterns=()
    while [ "$1" != -- ]; do patterns+=("$1"); shift; done
    shift
    "$@" >"$work/output" 2>&1 </dev/null || status=$?
    case $want in
        nonzero) [ $status -ne 0 ] ;;
        any) true ;;
        *) [ $status -eq "$want" ] ;;
    esac || problems+="      status $status, wanted $want"$'\n'
    for pattern in "${patterns[@]}"; do
        case $pattern in
            '!'*) ! grep -q -F -e "${pattern#!}" "$work/output" ||
                  { problems+="      output has text it must not have"$'\n'; continue; } ;;
            last:*) tail -n 1 "$work/output" | grep -q -E -e "${pattern#last:}" ;;
            *) grep -q -E -e "$pattern" "$work/output" ;;
        esac || problems+="      output does not fit: $pattern"$'\n'
    done
    if [ -z "$problems" ]; then
        echo "ok    $name"
    else
        echo "FAIL  $name"
        printf '%s' "$problems"
        echo "      its output:"
        sed 's/^/        /' "$work/output"
        failed=1
    fi
}

# Makes folder $1 a repository holding one commit, with message $2: the
# tracked files of SOURCE_DIR ($source_dir) as they are now, so that a
# developer's uncommitted work is what gets tested.
snapshot_repo() {
    mkdir "$1"
    (cd "$source_dir" && git ls-files -z | tar --null -T - --ignore-failed-read -cf -) |
        tar -C "$1" -xf -
    git -C "$1" init --quiet
    git -C "$1" add -A
    git -C "$1" -c user.name=Test -c user.email=test@invalid -c commit.gpgsign=false \
        commit --quiet -m "$2"
}
