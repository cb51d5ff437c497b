#!/usr/bin/env bash
# The user-namespace probes of tools/build-root, tools/test-in-debian and the
# build_root test, where no user namespace can be made: under a stand-in for
# unshare that fails as util-linux's does inside a chroot (it forks the child
# that waits to run newuidmap, which never ends), and one whose mapping hangs.
# Each caller must end within seconds, say why, and leave no process behind.
set -euo pipefail
source=$(realpath "$1")
work=$(mktemp -d /tmp/notice-probes.XXXXXX)
chmod 755 "$work"
trap 'xargs -r kill -KILL <"$work/pids" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cache" "$work/tmp"
chmod 777 "$work/cache" "$work/tmp"
: >"$work/pids"
chmod 666 "$work/pids"

# The stand-in notes its own pid and its child's in $work/pids. "chroot": every
# namespace is refused, and a mapping leaves its waiting child; "hang": a plain
# namespace is made, and the mapping never ends.
cat >"$work/bin/unshare" <<STUB
#!/bin/sh
echo \$\$ >>"$work/pids"
case " \$* " in
    *" --map-auto "*)
        sleep 600 &
        echo \$! >>"$work/pids"
        [ "\$(cat "$work/mode")" = hang ] && wait
        echo "unshare: unshare failed: Operation not permitted" >&2
        exit 1 ;;
esac
[ "\$(cat "$work/mode")" = chroot ] || exit 0
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
STUB
# An ordinary user, for tools/test-in-debian.
# shellcheck disable=SC2016  # the stand-in's own $1
printf '#!/bin/sh\n[ "$1" = -un ] && echo someone || echo 1000\n' >"$work/bin/id"
chmod 755 "$work/bin/unshare" "$work/bin/id"

# As root, tools/build-root runs as an ordinary user (nobody) to probe at all.
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

failed=0
# mode | seconds it may take | the caller's status | text its output must have | the caller
# shellcheck disable=SC2016  # "${@:2}" is the caller's own
while IFS='|' read -r mode seconds expected text caller; do
    # The source may lie where that user cannot read it (under /root, say).
    if [[ $caller == *'"${@:2}"'* ]] && [ ${#as_user[@]} -gt 0 ] &&
            ! "${as_user[@]}" test -r "$source/release/notice_release/userns.py"; then
        echo "skipped: $mode: $caller (user nobody cannot read $source)"
        continue
    fi
    echo "$mode" >"$work/mode"
    : >"$work/pids"
    start=$SECONDS
    status=0
    # Output to a file: a leftover holding it cannot keep this test waiting.
    timeout --kill-after=5 60 env PATH="$work/bin:$PATH" PYTHONPATH="$source/release" \
        BUILD_ROOT_CACHE="$work/cache" HOME="$work" TMPDIR="$work/tmp" \
        bash -c "$caller" _ "$source" "${as_user[@]}" </dev/null >"$work/out" 2>&1 || status=$?
    took=$((SECONDS - start))
    sleep 0.2
    problems=()
    [ "$status" = "$expected" ] || problems+=("exit status $status, not $expected;")
    [ "$took" -le "$seconds" ] || problems+=("it took $took s, more than $seconds;")
    grep -q -F -e "$text" "$work/out" || problems+=("it did not say \"$text\";")
    while read -r pid; do
        # A process that has ended but is not yet reaped is not running.
        state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
        [ -z "$state" ] || [[ $state == Z* ]] || problems+=("process $pid was left running ($state);")
    done <"$work/pids"
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: $mode: $caller (${took} s)"
    else
        failed=1
        echo "FAILED: $mode: $caller: ${problems[*]}"
        sed 's/^/    /' "$work/out"
    fi
done <<'CASES'
chroot|5|1|Operation not permitted|/usr/bin/python3 -m notice_release.userns --map
chroot|5|1|Operation not permitted|/usr/bin/python3 -m notice_release.userns
hang|20|1|did not end within|/usr/bin/python3 -m notice_release.userns --map
chroot|5|1|this needs user namespaces with subordinate ids|"$1/tools/test-in-debian" bookworm
chroot|10|2|may not make a user namespace|"${@:2}" env PATH="$PATH" "$1/tools/build-root" make
CASES

# The tests' servers end with the test that started them, also when it is
# killed outright, as a runner's time limit may do.
for mode in files silent timestamp; do
    rm -f "$work/port"
    # shellcheck disable=SC2016  # the script is bash -c's own
    bash -c '"$1" "$2" "$3" & echo $! >"$4"; sleep 600' _ "$source/release/tests/servers.py" \
        "$mode" "$work/port" "$work/server.pid" &
    test_pid=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
    kill -KILL "$test_pid"
    wait "$test_pid" 2>/dev/null || true
    sleep 1
    state=$(ps -o stat= -p "$(cat "$work/server.pid")" 2>/dev/null || true)
    if [ ! -s "$work/port" ]; then
        failed=1
        echo "FAILED: the $mode server did not start"
    elif [ -z "$state" ] || [[ $state == Z* ]]; then
        echo "ok: the $mode server ended with its killed test"
    else
        failed=1
        echo "FAILED: the $mode server outlived its killed test ($state)"
        kill -KILL "$(cat "$work/server.pid")"
    fi
done
exit "$failed"
