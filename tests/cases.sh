# shellcheck shell=bash disable=SC2154,SC2034  # work, source_dir, failed and servers are the caller's
# Shared by the release chain's end-to-end tests: reports their cases, copies
# the source they test, and starts the servers they need. Sourced, not run;
# the caller sets source_dir, work (its temporary folder) and failed=0, and
# servers=() when it starts servers.

# Reports one result: pass NAME, or fail NAME WHY.
pass() { echo "ok    $1"; }
fail() { echo "FAIL  $1: $2"; failed=1; }
# Reports NAME as passed when the command after NAME and WHY succeeds, else as failed for WHY.
expect() {
    local name=$1 why=$2
    shift 2
    if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}

# Prints the seconds since $1 (from date +%s%N), to a tenth.
since() {
    local ms=$(( ($(date +%s%N) - $1) / 1000000 ))
    printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

# Starts one of the tests' servers on 127.0.0.1 (release/tests/servers.py
# MODE PORT_FILE [OPTIONS...]), adds it to servers, and waits until it
# listens. It ends with the test that started it.
serve() {
    "$source_dir/release/tests/servers.py" "$@" &
    servers+=($!)
    for _ in $(seq 100); do [ -s "$2" ] && return 0; sleep 0.1; done
    echo "The $1 server did not start ($2)." >&2
    exit 1
}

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

# Copies the tracked files of SOURCE_DIR ($source_dir), as they are now, into
# folder $1, so that a developer's uncommitted work is what gets tested.
snapshot() {
    mkdir -p "$1"
    (cd "$source_dir" && git ls-files -z | tar --null -T - --ignore-failed-read -cf -) |
        tar -C "$1" -xf -
}

# Makes folder $1 a repository holding one commit, with message $2: the
# source's snapshot.
snapshot_repo() {
    snapshot "$1"
    git -C "$1" init --quiet
    git -C "$1" add -A
    git -C "$1" -c user.name=Test -c user.email=test@invalid -c commit.gpgsign=false \
        commit --quiet -m "$2"
}
