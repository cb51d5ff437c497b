#!/usr/bin/env bash
# Runs tools/test-in-debian against stand-ins for id (root), curl (the mirror),
# mmdebstrap and bwrap, so that no root is made: bad usage is refused with
# status 2; a mirror that does not answer, a half-made base in the cache and an
# mmdebstrap that fails (and hangs up its process group, as the real one does)
# end with status 1 and leave nothing in the cache; a whole base is made once,
# used again, and each run ends with the suite's count and status and leaves
# no copy behind.
set -euo pipefail
source=$1
work=$(mktemp -d /tmp/notice-test-in-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp" "$work/base"

# The stand-ins' settings are files in $work; each stand-in notes its calls.
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
cat >"$work/bin/curl" <<STUB
#!/bin/sh
[ -e "$work/mirror-up" ] && exit 0
echo "curl: (7) Failed to connect" >&2
exit 7
STUB
# Writes the tar made from $work/base to its target, or half of it and fails.
cat >"$work/bin/mmdebstrap" <<STUB
#!/bin/bash
echo mmdebstrap >>"$work/calls"
targets=()
for arg; do [[ \$arg == -* ]] || targets+=("\$arg"); done
if [ -e "$work/no-space" ]; then
    head -c 1000 /dev/zero >"\${targets[1]}"
    echo "E: cannot copy to \${targets[1]}: No space left on device" >&2
    kill -HUP 0
    exit 25
fi
tar -C "$work/base" -cf "\${targets[1]}" .
STUB
# Plays the suite: writes its JUnit report and the versions into the copy it is given.
cat >"$work/bin/bwrap" <<STUB
#!/bin/sh
echo bwrap >>"$work/calls"
mkdir -p "\$2/root/src/build"
echo '<testsuite><testcase status="run"/><testcase status="run"/><testcase status="fail"/><testcase status="run"/></testsuite>' \
    >"\$2/root/src/build/ctest.xml"
echo "wine 10.0" >"\$2/root/versions"
exit 8
STUB
chmod +x "$work/bin/"*

# A base with every package of a new user's machine installed.
mkdir -p "$work/base/var/lib/dpkg" "$work/base/etc" "$work/base/root"
for pkg in git cmake g++ make python3 curl ca-certificates googletest; do
    printf 'Package: %s\nStatus: install ok installed\nArchitecture: all\nVersion: 1\n\n' "$pkg"
done >"$work/base/var/lib/dpkg/status"

failed=0
cache=$work/cache
# name, what the cache holds first (none, half, whole), the mirror (up, down),
# whether mmdebstrap runs out of space, the arguments, the status expected, the
# stand-ins expected to run, and an extended regular expression for the output.
while IFS='|' read -r name holds mirror space args expected calls pattern; do
    rm -f "$work/mirror-up" "$work/no-space"
    : >"$work/calls"
    [ "$mirror" = down ] || touch "$work/mirror-up"
    [ "$space" = enough ] || touch "$work/no-space"
    case $holds in
        none) rm -rf "$cache" ;;
        half) mkdir -p "$cache"; head -c 512 /dev/zero >"$cache/bookworm.tar"
              touch "$cache/bookworm.tar.part.AbCdEf" ;;
    esac

    status=0
    # shellcheck disable=SC2086
    (export PATH="$work/bin:$PATH" TMPDIR="$work/tmp" TEST_IN_DEBIAN_CACHE="$cache" \
            TEST_IN_DEBIAN_MIRROR=http://mirror.invalid/debian TEST_IN_DEBIAN_SECURITY_MIRROR=none \
            TEST_IN_DEBIAN_REPORTS="$work/reports"
     # In a session of its own, so that a hang-up that it lets through ends only it.
     exec setsid --wait "$source/tools/test-in-debian" $args </dev/null) >"$work/out" 2>&1 || status=$?

    problems=()
    [ "$status" = "$expected" ] || problems+=("exit status $status, not $expected;")
    [ "$(tr '\n' ' ' <"$work/calls" 2>/dev/null)" = "${calls:+$calls }" ] ||
        problems+=("the stand-ins that ran: $(tr '\n' ' ' <"$work/calls" 2>/dev/null), not $calls;")
    grep -qE -e "$pattern" "$work/out" || problems+=("the output does not fit: $pattern;")
    [ -z "$(ls -A "$work/tmp")" ] || problems+=("a copy or a check was left in TMPDIR;")
    if [ -d "$cache" ] && compgen -G "$cache/*.part.*" >/dev/null; then
        problems+=("a half-made base was left in the cache;")
    fi
    if [ "$expected" = 8 ]; then
        [ -s "$cache/bookworm.tar" ] || problems+=("the base is not in the cache;")
    elif [ -e "$cache/bookworm.tar" ]; then
        problems+=("a base is in the cache;")
    fi

    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: $name"
    else
        failed=1
        echo "FAILED: $name: ${problems[*]}"
        sed 's/^/    /' "$work/out"
    fi
done <<'CASES'
no release|none|up|enough||2||^usage: tools/test-in-debian
an unknown release|none|up|enough|buster|2||^Unknown release: buster$
two releases|none|up|enough|bookworm trixie|2||^usage: tools/test-in-debian
a mirror that does not answer|none|down|enough|bookworm|1||mirror http://mirror.invalid/debian does not serve bookworm: curl: \(7\)
a half-made base is not used|half|down|enough|bookworm|1||does not serve bookworm
no space for the base|none|up|no|bookworm|1|mmdebstrap|No space left on device
the base is made, and the suite's count ends the run|none|up|enough|bookworm|8|mmdebstrap bwrap|^bookworm: 3 passed, 1 failed$
the base is used again|whole|up|enough|bookworm|8|bwrap|^    wine 10.0$
CASES

# The count that ends each run: a skipped test (ctest's, not run; GoogleTest's,
# run) is neither passed nor failed, and fails nothing; a test that did not run
# for another reason failed. Each: the report's test cases | --expect | what
# count-tests prints | its status.
skip_ctest='<testcase status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>'
skip_gtest='<testcase status="run" result="skipped"><skipped message=""/></testcase>'
while IFS='|' read -r name cases expect printed expected; do
    echo "<testsuite>$cases</testsuite>" >"$work/report.xml"
    status=0
    out=$("$source/tools/count-tests" "$work/report.xml" ${expect:+--expect "$expect"}) || status=$?
    if [ "$out" = "$printed" ] && [ "$status" = "$expected" ]; then
        echo "ok: count-tests: $name"
    else
        failed=1
        echo "FAILED: count-tests: $name: printed \"$out\", status $status"
    fi
done <<CASES
all passed|<testcase status="run"/><testcase status="run"/>||2 passed, 0 failed|0
a failure|<testcase status="run"><failure/></testcase><testcase status="run"/>||1 passed, 1 failed|1
skipped by ctest|<testcase status="run"/>$skip_ctest||1 passed, 0 failed, 1 skipped|0
skipped by GoogleTest, which --expect does not count as passed|$skip_gtest|1|0 passed, 0 failed, 1 skipped|1
not run for another reason|<testcase status="notrun"/>||0 passed, 1 failed|1
CASES
exit "$failed"
