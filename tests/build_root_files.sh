#!/usr/bin/env bash
# The build root made from the files that its lock pins, end to end and
# offline, from archives served on 127.0.0.1 that this test lays out from the
# cached .debs: a mirror that lacks the security archive's versions and serves
# one changed file, and a snapshot archive that has them, with a changed file
# in the cache too: the changed files are named and not used, and the root
# builds the same bytes as a root from the mirror; then, with no network at all,
# from the bundle that "export" wrote: the same bytes; a stranger's lock and
# bundle with a repacked .deb, refused before it runs; and where no source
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
user=
servers=()
# The servers, the throw-away user and the folder end with the test.
trap '[ ${#servers[@]} -eq 0 ] || kill "${servers[@]}" 2>/dev/null || true
      [ -z "$user" ] || userdel "$user" 2>/dev/null || true
      rm -rf "$work"' EXIT
failed=0

# shellcheck source=cases.sh
source "$(dirname "$0")/cases.sh"

# A root of the test's own, made from this system's mirror (the shared cache
# is left to the other tests), fills the cache that the archives are laid out
# from; its build gives the bytes to compare with.
cache=$work/cache0
snapshot "$work/shared"
start=$(date +%s%N)
BUILD_ROOT_CACHE=$cache "$tool" run --src "$work/shared" --output "$work/shared.log" \
    -- bash -c "$make" 2>"$work/make0.log" ||
    { cat "$work/make0.log" "$work/shared.log"; echo "the build in a root from the mirror failed" >&2; exit 1; }
shared=$(sha256sum <"$work/shared/build/RIVuvodaVeder.exe")
printf '      from the mirror:          %s (%s s, with its make)\n' "${shared%% *}" "$(since "$start")"

# The archives, of hard links to the cached files (copies where they cannot
# be linked), with Debian's real signed Releases and indices that list them,
# fetched from this system's mirror once (or taken from the shared cache) and
# checked as a make checks them: mirror/ has Debian's files of the lock,
# ninja-build's changed, and its suite's signed index; security/ has nothing;
# snapshot/ has every file and both archives' indices at the lock's moment.
# Prints the two packages whose files are changed, in the mirror and in the
# cache, and the cache's right file for the second: its path, its good copy.
status=0
PYTHONPATH=$source_dir/release /usr/bin/python3 - "$lock" "$cache" "$work" >"$work/changed" <<'EOF2' || status=$?
import os, shutil, sys
from notice_release.buildroot import archive, fetch, sources
from notice_release.buildroot.lock import Lock, deb_name
from notice_release.errors import ChainError
lock, cache, work = Lock(sys.argv[1]), sys.argv[2], sys.argv[3]
if not lock.files:
    sys.exit(f'{sys.argv[1]} pins no files')
def cached(name):
    for path in (os.path.join(cache, 'sha256', lock.files[name].sha256),
                 os.path.join(cache, 'debs', deb_name(name, *lock.packages[name]))):
        if os.path.isfile(path):
            return path
    sys.exit(f'the shared cache has no file of {name}')
def put(source, target, changed=False, data=None):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if changed or data is not None:
        if data is None:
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
store = fetch.Store(os.path.join(work, 'indices'))
kept = set()
mirror, security = sources.mirrors(lock.suite)
try:
    archive.vouch(lock, [fetch.Store(cache), fetch.Web('the mirror', {
        'debian': mirror, 'debian-security': security})],
        keep=lambda *item: kept.update(store.keep(*item)))
except ChainError as e:
    print(f'Debian\'s signed indices for the lock cannot be had here: {e}', file=sys.stderr)
    sys.exit(77)
# Each kept Release where an archive has it, and its index at the path it lists.
dists = {}
for name in sorted(kept):
    if not name.startswith('releases/') or name.endswith('.gpg'):
        continue
    with open(os.path.join(store.folder, name), 'rb') as f:
        data = f.read()
    signature = None
    if os.path.exists(os.path.join(store.folder, name + '.gpg')):
        with open(os.path.join(store.folder, name + '.gpg'), 'rb') as f:
            signature = f.read()
    release = archive.Release(archive.verified_text(data, signature), name)
    suite = next(s for s in release.names if s.startswith(lock.suite))
    of = 'debian-security' if suite.endswith('-security') else 'debian'
    files = {'InRelease' if signature is None else 'Release': data}
    if signature is not None:
        files['Release.gpg'] = signature
    for index in kept:
        if index.startswith('sha256/'):
            for path, (sha256, _) in release.indices.items():
                if sha256 == index[len('sha256/'):]:
                    with open(os.path.join(store.folder, index), 'rb') as f:
                        files[path] = f.read()
    dists[of, suite] = files
os.makedirs(os.path.join(work, 'security'))
for (of, suite), files in dists.items():
    roots = [os.path.join(work, 'snapshot', 'archive', of, lock.snapshot)]
    if of == 'debian':
        roots.append(os.path.join(work, 'mirror'))
    for root in roots:
        for path, data in files.items():
            put(None, os.path.join(root, 'dists', suite, path), data=data)
for name, pinned in lock.files.items():
    put(cached(name), os.path.join(work, 'snapshot', 'archive', pinned.archive, lock.snapshot,
                                   pinned.pool_path))
    if pinned.archive == 'debian':
        put(cached(name), os.path.join(work, 'mirror', pinned.pool_path), name == 'ninja-build')
# The cache of the first make: cmake-data's file changed.
put(cached('cmake-data'),
    os.path.join(work, 'cache1', 'sha256', lock.files['cmake-data'].sha256), True)
print('ninja-build', 'cmake-data',
      os.path.join(work, 'cache1', 'sha256', lock.files['cmake-data'].sha256), cached('cmake-data'))
EOF2
if [ $status -eq 77 ]; then
    echo "SKIP: Debian's signed indices that list the lock's files are neither in the shared cache nor on this system's mirror."
    exit 77
fi
[ $status -eq 0 ] || { echo "Laying out the archives failed." >&2; exit 1; }
read -r changed_mirror changed_cache cache_file good_file <"$work/changed"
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
       grep -q -E "^${changed_cache}_[^ ]+ in the cache \($work/cache1/sha256/[0-9a-f]{64}\) has SHA-256 [0-9a-f]{64}, not the lock's [0-9a-f]{64}: removed, not used\.$" \
       "$work/make1.log"
expect "the cache now holds the right file of $changed_cache" "it differs" \
       cmp -s "$cache_file" "$good_file"

echo "The snapshot archive alone (the mirror has nothing):"
start=$(date +%s%N)
status=0
env BUILD_ROOT_MIRROR="$security" BUILD_ROOT_SECURITY_MIRROR="$security" \
    BUILD_ROOT_CACHE="$work/cache4" BUILD_ROOT_SNAPSHOT="$snapshot_archive" \
    "$tool" make >"$work/make4.log" 2>&1 || status=$?
printf '      from the snapshot archive: status %s (%s s, the make alone)\n' "$status" "$(since "$start")"
expect "a root is made from the snapshot archive's files and indices alone" "$(cat "$work/make4.log")" \
       [ $status -eq 0 ]
rm -rf "$work/cache4"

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

echo "A stranger's commit whose lock pins a repacked hostname, handed over in a bundle:"
# The verifier's own checkout, and in it a commit of the maker's: the lock
# pins hostname at a version of the maker's, repacked with a preinst that
# writes a marker, contacts a server on 127.0.0.1 and leaves a process. The
# bundle holds it, every other file and Debian's real signed indices.
snapshot_repo "$work/verifier" "The verifier's own checkout"
honest=$(git -C "$work/verifier" rev-parse HEAD)
listener_port=$work/listener.port
PYTHONPATH=$source_dir/release /usr/bin/python3 -c '
import socket, sys
server = socket.create_server(("127.0.0.1", 0))
server.settimeout(1800)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(server.getsockname()[1]))
__import__("os").rename(sys.argv[1] + ".new", sys.argv[1])
server.accept()
open(sys.argv[2], "w").write("reached\n")
' "$listener_port" "$work/reached" &
servers+=($!)
for _ in $(seq 100); do [ -s "$listener_port" ] && break; sleep 0.1; done
status=0
PYTHONPATH=$source_dir/release /usr/bin/python3 - "$lock" "$work" "$(cat "$listener_port")" \
    >"$work/hostile.name" <<'EOF2' || status=$?
import hashlib, os, subprocess, sys, tarfile
from notice_release.buildroot.lock import Lock
lock, work, port = Lock(sys.argv[1]), sys.argv[2], sys.argv[3]
version, arch = lock.packages['hostname']
pinned = lock.files['hostname']
unpacked = os.path.join(work, 'hostname-unpacked')
honest = os.path.join(work, 'snapshot', 'archive', 'debian', lock.snapshot, pinned.pool_path)
subprocess.run(['dpkg-deb', '-R', honest, unpacked], check=True)
control = os.path.join(unpacked, 'DEBIAN', 'control')
with open(control) as f:
    text = f.read()
mine = version + '+maker1'
with open(control, 'w') as f:
    f.write(text.replace(f'\nVersion: {version}\n', f'\nVersion: {mine}\n'))
preinst = os.path.join(unpacked, 'DEBIAN', 'preinst')
with open(preinst, 'w') as f:
    f.write('#!/bin/bash\n'
            f'mkdir -p {work}/marker-dir; echo ran >{work}/marker-dir/marker\n'
            f'echo reached >/dev/tcp/127.0.0.1/{port}\n'
            '(sleep 3117 &)\n')
os.chmod(preinst, 0o755)
pool_path = pinned.pool_path.replace(version, mine)
repacked = os.path.join(work, os.path.basename(pool_path))
subprocess.run(['dpkg-deb', '--root-owner-group', '-b', unpacked, repacked], check=True,
               stdout=subprocess.DEVNULL)
with open(repacked, 'rb') as f:
    data = f.read()
line = f'package: hostname {version} {arch} sha256:{pinned.sha256} {pinned.size} {pinned.archive} {pinned.pool_path}'
maker = (f'package: hostname {mine} {arch} sha256:{hashlib.sha256(data).hexdigest()} {len(data)}'
         f' {pinned.archive} {pool_path}')
text = lock.data.decode()
assert line in text
hostile_lock = os.path.join(work, 'hostile.lock')
with open(hostile_lock, 'w') as f:
    # The maker's version on every architecture's line, as a lock has one version.
    f.write(text.replace(line, maker).replace(f'package: hostname {version} ',
                                              f'package: hostname {mine} '))
# The honest bundle with the maker's lock and hostname in place of the lock's.
with tarfile.open(os.path.join(work, 'bundle.tar')) as honest_bundle, \
        tarfile.open(os.path.join(work, 'hostile.tar'), 'w') as bundle:
    for member in honest_bundle.getmembers():
        if member.name in ('build-root.lock', 'debs/' + os.path.basename(pinned.pool_path)):
            continue
        bundle.addfile(member, honest_bundle.extractfile(member))
    bundle.add(hostile_lock, 'build-root.lock')
    bundle.add(repacked, 'debs/' + os.path.basename(pool_path))
print(f'hostname {mine}', 'debs/' + os.path.basename(pool_path))
EOF2
[ $status -eq 0 ] || { echo "Repacking hostname failed." >&2; exit 1; }
read -r hostile_name hostile_version hostile_member <"$work/hostile.name"
# As extended regular expressions: their "+" and "." stand for themselves.
hostile_version_re=$(printf '%s' "$hostile_version" | sed 's/[+.]/\\&/g')
hostile_member_re=$(printf '%s' "$hostile_member" | sed 's/[+.]/\\&/g')
cp "$work/hostile.lock" "$work/verifier/tools/build-root.lock"
git -C "$work/verifier" -c user.name=Maker -c user.email=maker@invalid -c commit.gpgsign=false \
    commit --quiet -am "The maker's lock"
hostile=$(git -C "$work/verifier" rev-parse HEAD)
git -C "$work/verifier" -c advice.detachedHead=false checkout --quiet "$honest"

# As root, and as an ordinary user where this machine lets one map ids.
chmod 755 "$work"
chmod -R a+rX "$work/verifier" "$work/hostile.tar" "$work/shared"
runs=(root)
if [ "$(id -u)" -eq 0 ]; then
    user=notice-brf-$$
    useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
    grep -q "^$user:" /etc/subuid || usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "$user"
    if why=$(setpriv --reuid="$user" --regid="$user" --init-groups env PYTHONPATH="$source_dir/release" \
                 /usr/bin/python3 -m notice_release.userns --map 2>&1); then
        runs+=(user)
        mkdir -p "$work/home" "$work/user-cache"
        chown "$user:" "$work/home" "$work/user-cache"
    else
        echo "SKIP  the maker's bundle as an ordinary user: this machine does not let one map subordinate ids ($why)"
    fi
fi
for who in "${runs[@]}"; do
    as=()
    hostile_cache=$work/hostile-cache
    if [ "$who" = user ]; then
        as=(setpriv --reuid="$user" --regid="$user" --init-groups)
        hostile_cache=$work/user-cache
        # git reads only a repository of its own user's.
        chown -R "$user:" "$work/verifier"
    fi
    rm -rf "$work/marker-dir" "$work/reached"
    check "as $who: verify refuses the repacked $hostile_name before anything of it runs, naming it and the bundle" 2 \
        "^No index that Debian signed vouches for the file that $hostile:tools/build-root.lock pins for 1 of its packages" \
        "^  $hostile_name $hostile_version_re \\(amd64\\), sha256:[0-9a-f]{64} from the bundle BUILD_ROOT_DEBS \\($work/hostile\\.tar: $hostile_member_re\\)$" \
        "Cannot make the build root of commit $hostile" -- \
        "${as[@]}" env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 VERIFY_OFFLINE=1 \
        BUILD_ROOT_CACHE="$hostile_cache" BUILD_ROOT_DEBS="$work/hostile.tar" \
        BUILD_ROOT_MIRROR="$mirror" BUILD_ROOT_SECURITY_MIRROR="$security" \
        "$work/verifier/tools/verify" "$work/shared/build/RIVuvodaVeder.exe" "$hostile"
    expect "as $who: its preinst wrote no marker" "found $work/marker-dir" [ ! -e "$work/marker-dir" ]
    expect "as $who: nothing reached the server on 127.0.0.1" "it was reached" [ ! -e "$work/reached" ]
    # The bracket keeps the pattern from matching its own command line.
    expect "as $who: no process of it is left" "one is: $(pgrep -a -f 'sleep [3]117' || true)" \
        bash -c '! pgrep -f "sleep [3]117" >/dev/null'
    leftover=$(find "$hostile_cache" -maxdepth 1 -regextype egrep -regex '.*/[0-9a-f]{64}' 2>/dev/null || true)
    expect "as $who: no root was made" "found $leftover" [ -z "$leftover" ]
done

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
leftover=$(find "$work/cache3" -mindepth 1 -maxdepth 1 ! -name debs ! -name sha256 ! -name releases \
               ! -name tmp ! -name '*.flock')
expect "the failed make left no root" "found $leftover" [ -z "$leftover" ]

exit $failed
