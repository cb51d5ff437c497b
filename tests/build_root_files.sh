#!/usr/bin/env bash
# The build root made from the files that its lock pins, end to end and
# offline, from archives served on 127.0.0.1 that this test lays out from the
# cached .debs: a mirror that lacks the security archive's versions and serves
# one changed file, and a snapshot archive that has them, with a changed file
# in the cache too: the changed files are named and not used, and the root
# builds the same bytes as the shared root; then, with no network at all,
# from the bundle that "export" wrote: the same bytes; and where no source
# has a package: named, with the settings that would help, status 2, no root.
# What needs no real root (the lock's lines, each source, each refusal and
# message) is in release/tests/test_buildroot_files.py.
#
# usage: tests/build_root_files.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
unset LANGUAGE

source_dir=$(realpath "$1")
tool=$source_dir/tools/build-root
lock=$source_dir/tools/build-root.lock
make=$(PYTHONPATH=$source_dir/release /usr/bin/python3 -m notice_release.build --command)
work=$(mktemp -d /var/tmp/notice-build-root-files.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

servers=()
# shellcheck source=cases.sh
source "$(dirname "$0")/cases.sh"

# The shared root's make fills the default cache's debs/, which the archives
# are laid out from; its build gives the bytes to compare with.
snapshot "$work/shared"
"$tool" run --src "$work/shared" --output "$work/shared.log" -- bash -c "$make" ||
    { cat "$work/shared.log"; echo "the build in the shared root failed" >&2; exit 1; }
shared=$(sha256sum <"$work/shared/build/RIVuvodaVeder.exe")
echo "      shared root:              ${shared%% *}"
debs=$(dirname "$("$tool" make)")/debs

# The archives, of hard links to the cached files (copies where they cannot
# be linked): mirror/ has Debian's files of the lock, ninja-build's changed,
# and security/ has none; snapshot/ has every file at the lock's moment.
# Prints the two packages whose files are changed: in the mirror, in the cache.
read -r changed_mirror changed_cache < <(
    PYTHONPATH=$source_dir/release /usr/bin/python3 - "$lock" "$debs" "$work" <<'EOF'
import os, shutil, sys
from notice_release.buildroot.lock import Lock, deb_name
lock, debs, work = Lock(sys.argv[1]), sys.argv[2], sys.argv[3]
if not lock.files:
    sys.exit(f'{sys.argv[1]} pins no files')
def put(source, target, changed=False):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if changed:
        with open(source, 'rb') as f:
            data = bytearray(f.read())
        data[-1] ^= 1
        with open(target, 'wb') as f:
            f.write(data)
        return
    try:
        os.link(source, target)
    except OSError:
        shutil.copy(source, target)
os.makedirs(os.path.join(work, 'security'))
for name, pinned in lock.files.items():
    cached = os.path.join(debs, deb_name(name, *lock.packages[name]))
    put(cached, os.path.join(work, 'snapshot', 'archive', pinned.archive, lock.snapshot,
                             pinned.pool_path))
    if pinned.archive == 'debian':
        put(cached, os.path.join(work, 'mirror', pinned.pool_path), name == 'ninja-build')
# The cache of the first make: cmake-data's file changed.
put(os.path.join(debs, deb_name('cmake-data', *lock.packages['cmake-data'])),
    os.path.join(work, 'cache1', 'debs', deb_name('cmake-data', *lock.packages['cmake-data'])),
    True)
print('ninja-build', 'cmake-data')
EOF
)
for archive in mirror security snapshot; do
    serve files "$work/$archive.port" --folder "$work/$archive"
done
mirror=http://127.0.0.1:$(cat "$work/mirror.port")
security=http://127.0.0.1:$(cat "$work/security.port")
snapshot_archive=http://127.0.0.1:$(cat "$work/snapshot.port")
locked=(env BUILD_ROOT_MIRROR="$mirror" BUILD_ROOT_SECURITY_MIRROR="$security")

echo "A mirror that lacks the security archive's versions, and a snapshot archive:"
snapshot "$work/src1"
start=$(date +%s%N)
status=0
"${locked[@]}" BUILD_ROOT_CACHE="$work/cache1" BUILD_ROOT_SNAPSHOT="$snapshot_archive" \
    "$tool" run --src "$work/src1" --output "$work/src1.log" -- bash -c "$make" \
    2>"$work/make1.log" || status=$?
if [ $status -eq 0 ]; then
    built=$(sha256sum <"$work/src1/build/RIVuvodaVeder.exe")
    printf '      from mirror and snapshot: %s (%s s, with its make)\n' "${built%% *}" "$(since "$start")"
    expect "the root from the mirror and the snapshot archive builds the same bytes" \
           "they differ" [ "$built" = "$shared" ]
    expect "that root checks" "it does not" env BUILD_ROOT_CACHE="$work/cache1" "$tool" check
else
    cat "$work/make1.log" "$work/src1.log" 2>/dev/null || true
    fail "a root from the mirror and the snapshot archive" "status $status"
fi
expect "the mirror's changed $changed_mirror is named, and not used" "$(cat "$work/make1.log")" \
       grep -q -E "^${changed_mirror}_[^ ]+ from $mirror/pool/[^ ]+ has SHA-256 [0-9a-f]{64}, not the lock's [0-9a-f]{64}: not used\.$" \
       "$work/make1.log"
expect "the cache's changed $changed_cache is named and removed" "$(cat "$work/make1.log")" \
       grep -q -E "^${changed_cache}_[^ ]+ in the cache \($work/cache1/debs/[^ ]+\) has SHA-256 [0-9a-f]{64}, not the lock's [0-9a-f]{64}: removed, not used\.$" \
       "$work/make1.log"
expect "the cache now holds the right file of $changed_cache" "it differs" \
       cmp -s "$work/cache1/debs/${changed_cache}_"*.deb "$debs/${changed_cache}_"*.deb

echo "No network at all, and a bundle:"
start=$(date +%s%N)
BUILD_ROOT_CACHE=$work/cache1 "$tool" export "$work/bundle.tar" 2>"$work/export.log" ||
    { cat "$work/export.log"; fail "export" "it failed"; }
printf '      bundle: %s MB, written in %s s\n' "$(( $(stat -c %s "$work/bundle.tar") / 1000000 ))" \
       "$(since "$start")"
snapshot "$work/src2"
start=$(date +%s%N)
status=0
unshare --net env BUILD_ROOT_CACHE="$work/cache2" BUILD_ROOT_DEBS="$work/bundle.tar" \
    "$tool" run --src "$work/src2" --output "$work/src2.log" -- bash -c "$make" \
    2>"$work/make2.log" || status=$?
if [ $status -eq 0 ]; then
    built=$(sha256sum <"$work/src2/build/RIVuvodaVeder.exe")
    printf '      from the bundle, offline: %s (%s s, with its make)\n' "${built%% *}" "$(since "$start")"
    expect "the root from the bundle, offline, builds the same bytes" "they differ" \
           [ "$built" = "$shared" ]
else
    cat "$work/make2.log" "$work/src2.log" 2>/dev/null || true
    fail "a root from the bundle, offline" "status $status"
fi

echo "No source has some packages:"
status=0
"${locked[@]}" BUILD_ROOT_CACHE="$work/cache3" "$tool" make >"$work/make3.log" 2>&1 || status=$?
moment=$(PYTHONPATH=$source_dir/release /usr/bin/python3 -c \
    'import sys; from notice_release.buildroot.lock import Lock; print(Lock(sys.argv[1]).snapshot)' "$lock")
if [ $status -eq 2 ] && grep -q "^No source has the file that .* (its versions were current at $moment):$" "$work/make3.log" &&
        grep -q "^  libc6 .*, debian-security pool/updates/main/g/glibc/libc6_.*; asked:$" "$work/make3.log" &&
        grep -q -F "    the mirror ($mirror, $security): $security/pool/updates/main/g/glibc/" "$work/make3.log" &&
        grep -q "^Set BUILD_ROOT_SNAPSHOT .* or BUILD_ROOT_DEBS " "$work/make3.log"; then
    pass "each package no source has is named, with where it was asked, the moment and the settings"
else
    fail "a package no source has is named" "status $status, it said: $(cat "$work/make3.log")"
fi
leftover=$(find "$work/cache3" -mindepth 1 -maxdepth 1 ! -name debs ! -name tmp ! -name '*.flock')
expect "the failed make left no root" "found $leftover" [ -z "$leftover" ]

exit $failed
