#!/usr/bin/env bash
# Runs install_missing of tools/common.sh against stand-ins for id, dpkg,
# dpkg-query, apt-get and sudo (which clears the environment, as sudo does):
# apt-get must get DEBIAN_FRONTEND=noninteractive, as root and through sudo;
# its output stays out of sight when it works and is shown when it fails.
set -euo pipefail
source=$1
work=$(mktemp -d /tmp/notice-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp"

# The stand-ins read their settings from files in $work, as the environment
# does not reach them through sudo.
cat >"$work/bin/id" <<STUB
#!/bin/sh
cat "$work/uid"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/dpkg" <<'STUB'
#!/bin/sh
echo i386
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec env -i PATH="$PATH" "$@"
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$1 DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-unset}" >>"$work/calls"
echo "Reading package lists..."
if [ "\$1" = install ] && [ -e "$work/fail" ]; then
    echo "E: Unable to locate package wine32:i386" >&2
    exit 100
fi
STUB
chmod +x "$work/bin/id" "$work/bin/dpkg-query" "$work/bin/dpkg" "$work/bin/sudo" \
         "$work/bin/apt-get"

failed=0
# user id, whether apt-get install fails, the exit status expected
for case in "1000 no 0" "0 no 0" "1000 yes 1"; do
    read -r uid fails expected <<<"$case"
    echo "$uid" >"$work/uid"
    rm -f "$work/calls" "$work/fail"
    if [ "$fails" = yes ]; then touch "$work/fail"; fi

    status=0
    (export PATH="$work/bin:$PATH" TMPDIR="$work/tmp"
     source "$source/tools/common.sh"
     PACKAGES=(wine32:i386 xvfb)
     install_missing) >"$work/out" 2>&1 || status=$?

    problems=()
    [ "$status" = "$expected" ] || problems+=("exit status $status, not $expected;")
    grep -qx 'apt-get install DEBIAN_FRONTEND=noninteractive' "$work/calls" ||
        problems+=("apt-get install did not get DEBIAN_FRONTEND=noninteractive;")
    if [ "$fails" = yes ]; then
        grep -q '^E: Unable to locate package' "$work/out" ||
            problems+=("apt-get's error was not shown;")
    elif grep -q 'Reading package lists' "$work/out"; then
        problems+=("apt-get's output was shown;")
    fi
    [ -z "$(ls -A "$work/tmp")" ] || problems+=("its log was left behind;")

    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: user $uid, apt-get failing: $fails"
    else
        failed=1
        echo "FAILED: user $uid, apt-get failing: $fails: ${problems[*]}"
        sed 's/^/    /' "$work/out"
    fi
done
exit "$failed"
