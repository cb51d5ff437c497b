#!/usr/bin/env bash
# The pinned build root (tools/build-root), end to end, for what only a whole
# run shows: a build in it equals the host toolchain's, in the shared cached
# root and in a new one made by an ordinary user; the root's info; edits of a
# real root (its dpkg status, a package's file, a file of no package) are found and
# the root is made again; a version that the mirror lacks is named and leaves
# no root. What needs no real root (each line of the lock, mirror discovery,
# the bwrap line, each kind of edit against a small synthetic root) is in
# release/tests/test_buildroot_*.py.
#
# usage: tests/build_root.sh SOURCE_DIR
# Run as root, it makes a throw-away user (with a range of subordinate ids) for
# the unprivileged part, and removes it at the end.
set -euo pipefail
export LC_ALL=C.UTF-8
unset LANGUAGE

source_dir=$(realpath "$1")
tool=$source_dir/tools/build-root
lock=$source_dir/tools/build-root.lock
# The release build's command, as tools/release and tools/verify run it.
make=$(PYTHONPATH=$source_dir/release /usr/bin/python3 -m notice_release.build --command)
# Roots are large: they go to /var/tmp, which is on disk where /tmp may not be.
work=$(mktemp -d /var/tmp/notice-build-root-test.XXXXXX)
chmod 755 "$work"
user=
trap 'if [ -n "$user" ]; then userdel "$user" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
failed=0

# shellcheck source=cases.sh
source "$(dirname "$0")/cases.sh"

# The unprivileged side: as root, a throw-away user with subordinate ids,
# which useradd gives from /etc/login.defs' range; else the caller itself.
as_user=()
who="an ordinary user"
if [ "$(id -u)" -eq 0 ]; then
    user=notice-br-$$
    useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
    grep -q "^$user:" /etc/subuid || usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "$user"
    as_user=(setpriv --reuid="$user" --regid="$user" --init-groups)
    # Inside a container that runs with no_new_privs, newuidmap cannot map the
    # user's subordinate ids, and tools/build-root says so; there the
    # unprivileged part runs as root.
    if ! why=$("${as_user[@]}" env PYTHONPATH="$source_dir/release" \
                   /usr/bin/python3 -m notice_release.userns --map 2>&1); then
        echo "      An ordinary user cannot map subordinate ids here ($why): that part runs as root."
        # Root's, then: a root without capabilities cannot write into the user's folders.
        userdel "$user" 2>/dev/null || true
        user=
        as_user=()
        who=root
    fi
fi
mkdir "$work/home" "$work/user-cache"
[ -z "$user" ] || chown "$user:" "$work/home" "$work/user-cache"
# Runs a command as the unprivileged user, with its own fresh cache.
user_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8
          BUILD_ROOT_CACHE="$work/user-cache")

echo "Builds:"
snapshot "$work/host"
(cd "$work/host" && env -i PATH="$PATH" HOME="$work" bash -c "$make" >"$work/host.log" 2>&1) ||
    { cat "$work/host.log"; echo "the host build failed" >&2; exit 1; }
host=$(sha256sum <"$work/host/build/RIVuvodaVeder.exe")
echo "      host toolchain:           ${host%% *}"

# The root that the release tests share (the default cache); timed, as its
# first make is the suite's slowest step and a cached one should be quick.
snapshot "$work/shared"
start=$(date +%s%N)
if "$tool" run --src "$work/shared" --output "$work/shared.log" -- bash -c "$make"; then
    shared=$(sha256sum <"$work/shared/build/RIVuvodaVeder.exe")
    printf '      shared cached root:       %s (%s s)\n' "${shared%% *}" \
           "$(since "$start")"
    # The host's build is the same bytes where the host has the lock's
    # toolchain (Debian 12 today); elsewhere it is made by other tools.
    toolchain=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
               mingw-w64-i686-dev cmake ninja-build)
    if [ "$(dpkg-query -W -f='package: ${Package} ${Version} ${Architecture}\n' "${toolchain[@]}" |
            sort)" = "$("$tool" info | grep -F -f <(printf 'package: %s \n' "${toolchain[@]}") | sort)" ]; then
        expect "a build in the shared root equals the host toolchain's" "the bytes differ" \
               [ "$shared" = "$host" ]
    else
        echo "      The host's toolchain is not the lock's, so its build is not compared."
    fi
else
    cat "$work/shared.log"
    fail "a build in the shared root" "it failed"
fi

echo "The root's record:"
info=$("$tool" info)
locked=$(sha256sum <"$lock")
expect "info names the lock's hash, suite and architecture" "it printed: $(head -1 <<<"$info")" \
       [ "$(head -1 <<<"$info")" = "build-root: sha256:${locked%% *} bookworm amd64" ]
# The lock's packages, each as "package: NAME VERSION ARCH", as info writes them.
locked_packages=$(PYTHONPATH=$source_dir/release /usr/bin/python3 -c '
import sys
from notice_release.buildroot.lock import Lock
for name, (version, arch) in sorted(Lock(sys.argv[1]).packages.items()):
    print(f"package: {name} {version} {arch}")' "$lock")
expect "info lists the lock's packages, each with its version" "the lists differ" \
       [ "$(grep '^package: ' <<<"$info" | sort)" = "$locked_packages" ]

echo "A hand-edited root, as $who:"
# A copy of the shared root in the user's own cache, the user's own, to edit.
root=$work/user-cache/$(basename "$("$tool" make)")
cp -a "$("$tool" make)" "$root"
[ -z "$user" ] || chown -R "$user:" "$root"
# Its record, kept beside it in the cache, written for the copy as it is now.
"${as_user[@]}" "${user_env[@]}" PYTHONPATH="$source_dir/release" /usr/bin/python3 -c '
import sys
from notice_release.buildroot import check, make
from notice_release.buildroot.lock import Lock
root = make.Root(Lock(sys.argv[1]))
check.write_record(check.record_of(root.path), root.record)' "$lock"
# Each edit: the file it changes | how | what check must say about it. One of
# each part of the check, on a real root; a missing file, an edited conffile
# and an added file are among the synthetic root's cases.
edits=(
    "var/lib/dpkg/status|sed -i 's/^Version: 1.11.1-2~deb12u1\$/Version: 1.11.1-9/'|ninja-build is 1.11.1-9 amd64, the lock says 1.11.1-2~deb12u1"
    "usr/bin/ninja|printf x >>|/usr/bin/ninja of ninja-build is changed"
    "etc/passwd|printf 'x:x:0:0::/:/bin/sh\n' >>|/etc/passwd is changed"
)
for edit in "${edits[@]}"; do
    IFS='|' read -r file command message <<<"$edit"
    rm -rf "$work/pristine"
    [ ! -e "$root/$file" ] || cp -a "$root/$file" "$work/pristine"
    bash -c "$command \"\$1\"" _ "$root/$file"
    status=0
    "${as_user[@]}" "${user_env[@]}" "$tool" check >"$work/check.log" 2>&1 || status=$?
    if [ $status -eq 1 ] && grep -q -F -e "$message" "$work/check.log"; then
        pass "check finds: $message"
    else
        fail "check finds: $message" "status $status, it said: $(cat "$work/check.log")"
    fi
    rm -f "$root/$file"
    [ ! -e "$work/pristine" ] || mv -f "$work/pristine" "$root/$file"
done

# The last edit stays: the user's next build makes the root again, as an
# ordinary user, and that new root builds the same bytes.
printf x >>"$root/usr/bin/ninja"
snapshot "$work/user-src"
[ -z "$user" ] || chown -R "$user:" "$work/user-src"
start=$(date +%s%N)
if "${as_user[@]}" "${user_env[@]}" "$tool" run --src "$work/user-src" \
        --output "$work/home/user.log" -- bash -c "$make" 2>"$work/home/remake.log" &&
        grep -q "Making it again" "$work/home/remake.log"; then
    fresh=$(sha256sum <"$work/user-src/build/RIVuvodaVeder.exe")
    printf '      new root, made again:     %s (%s s, with its make)\n' "${fresh%% *}" \
           "$(since "$start")"
    pass "the changed root is made again by $who on its next use"
    expect "the new root builds the same bytes as the shared one" "they differ" \
           [ "$fresh" = "${shared:-}" ]
    expect "the new root checks" "it does not" "${as_user[@]}" "${user_env[@]}" "$tool" check
else
    cat "$work/home/remake.log" "$work/home/user.log" 2>/dev/null || true
    fail "the changed root is made again by $who" "making it or building in it failed"
fi

echo "A bad lock:"
# A version that no mirror has, in a lock of the older kind (which pins no
# files, so is made from the mirror): the make ends before anything is
# installed, naming it, and leaves no root behind.
PYTHONPATH=$source_dir/release /usr/bin/python3 -c '
import sys
from notice_release.buildroot.lock import Lock, write_lock
lock = Lock(sys.argv[1])
write_lock(sys.argv[2], lock.suite, lock.architecture, lock.include,
           dict(lock.packages, cmake=("3.25.1-99", "amd64")))' "$lock" "$work/missing.lock"
status=0
BUILD_ROOT_CACHE=$work/missing-cache "$tool" make --lock "$work/missing.lock" >"$work/missing.log" 2>&1 ||
    status=$?
if [ $status -eq 2 ] && grep -q -F "cmake 3.25.1-99 (amd64)" "$work/missing.log" &&
        grep -q "snapshot archive" "$work/missing.log"; then
    pass "a version the mirror lacks is named, with where to get it"
else
    fail "a version the mirror lacks is named" "status $status, it said: $(cat "$work/missing.log")"
fi
leftover=$(find "$work/missing-cache" -mindepth 1 -maxdepth 1 ! -name debs ! -name tmp ! -name '*.flock')
expect "the failed make left no root" "found $leftover" [ -z "$leftover" ]

exit $failed
