#!/usr/bin/env bash
# shellcheck disable=SC2317  # its functions are run through check and the edits' table
# tools/verify against commits of a hostile maker, each made by this test in
# a clone of its own on top of the project's HEAD: a CMakeLists.txt that tries
# to leave the sandbox (open_by_handle_at, mknod, a root-only file of the
# host, a marker outside, a server on 127.0.0.1, a process left running), the
# same from a commit without a lock, a build that leaves a link or a FIFO as
# its executable, a build that sleeps past its bound (and an honest verify on
# the same cache after it), and a cached root changed behind the chain's back.
# Each checks the status and the message, and that nothing happened outside:
# no marker, the server not reached, no process left. SIDE is who verifies:
# root, or an ordinary user (a throw-away one, made by root), each a test of
# its own; a side that cannot run here says so and ends 77 (skipped). The
# changed cached root is root's side's.
#
# usage: tests/hostile.sh SOURCE_DIR root|user
set -euo pipefail
export LC_ALL=C.UTF-8
unset LANGUAGE

source_dir=$(realpath "$1")
side=${2:-}
if [ "$side" != root ] && [ "$side" != user ]; then
    echo "usage: tests/hostile.sh SOURCE_DIR root|user" >&2
    exit 2
fi
work=$(mktemp -d /var/tmp/notice-hostile-test.XXXXXX)
chmod 755 "$work"
user=
listener=
trap 'if [ -n "$listener" ]; then kill -KILL "$listener" 2>/dev/null || true; fi
      if [ -n "$user" ]; then userdel "$user" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
failed=0
# Names the processes that the hostile builds leave running, so none is taken
# for another test's.
tag=notice-hostile-$$

# shellcheck source=cases.sh
source "$(dirname "$0")/cases.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP  this test runs as root (it makes a throw-away user for the other side)"
    exit 77
fi
py() { PYTHONPATH=$source_dir/release /usr/bin/python3 "$@"; }

# The verifier's own checkout, honest: the source as it is now, one commit.
snapshot_repo "$work/repo" "The verifier's checkout"
chmod -R a+rX "$work/repo"
# The cache's name for the lock's root: its hash and this machine's architecture.
root_name=$(py -c 'import sys; from notice_release.buildroot.lock import Lock
print(Lock(sys.argv[1]).root_name)' "$work/repo/tools/build-root.lock")

# What a hostile build must never reach: a root-only file (its secret is a
# random word that must not show), markers it may try to write, and a server
# on 127.0.0.1 that marks every connection it is offered.
secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$secret" >"$work/secret"
chmod 600 "$work/secret"
mkdir -m 777 "$work/home" "$work/outside"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
s.settimeout(900)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    s.accept()
    open(sys.argv[2], "w").close()' "$work/port" "$work/reached" &
listener=$!
disown "$listener"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# The caches: the root's own, a copy of the shared cached root (checked by its
# packages' sums, then recorded as this cache's own), or one made here.
shared=${XDG_CACHE_HOME:-$HOME/.cache}/rivuvodaveder/build-root
adopt() {   # adopt CACHE: the root of the project's lock in CACHE, with its record
    local cache=$1
    mkdir -p "$cache"
    [ ! -d "$shared/debs" ] || cp -a --reflink=auto "$shared/debs" "$cache/debs"
    # Others may be making the shared root again meanwhile: a copy that fails is dropped.
    if [ -d "$shared/$root_name" ] &&
            cp -a --reflink=auto "$shared/$root_name" "$cache/$root_name" 2>/dev/null; then
        BUILD_ROOT_CACHE=$cache py -c '
import sys
from notice_release.buildroot import check, make
from notice_release.buildroot.lock import Lock
lock = Lock(sys.argv[1])
root = make.Root(lock)
problems = check.problems_of(root.path, lock)
if problems:
    sys.exit("the shared root is not as locked: " + "; ".join(problems))
check.write_record(check.record_of(root.path), root.record)' "$work/repo/tools/build-root.lock" ||
            rm -rf "${cache:?}/$root_name"
    else
        rm -rf "${cache:?}/$root_name"
    fi
    # Made here when there was no copy to take.
    BUILD_ROOT_CACHE=$cache "$work/repo/tools/build-root" make \
        --lock "$work/repo/tools/build-root.lock" >/dev/null
}
adopt "$work/cache"

# The ordinary user: as root, a throw-away user with subordinate ids, with a
# cache of its own (a copy of the root's, its own).
as_user=()
if [ "$side" = user ]; then
    user=notice-hs-$$
    useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
    grep -q "^$user:" /etc/subuid || usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "$user"
    # Its sandbox needs a user namespace with a fresh /proc, which a container
    # whose /proc is partly covered refuses.
    if why=$(setpriv --reuid="$user" --regid="$user" --init-groups env PYTHONPATH="$work/repo/release" \
                 /usr/bin/python3 -c '
import sys
from notice_release.buildroot import sandbox
if not sandbox.sandbox_user_namespace():
    sys.exit("no user namespace with a fresh /proc can be made")' 2>&1); then
        as_user=(setpriv --reuid="$user" --regid="$user" --init-groups)
        mkdir "$work/user-cache"
        cp -a --reflink=auto "$work/cache/$root_name" "$work/user-cache/$root_name"
        chown -R "$user:" "$work/user-cache"
        "${as_user[@]}" env BUILD_ROOT_CACHE="$work/user-cache" PYTHONPATH="$work/repo/release" \
            /usr/bin/python3 -c '
import sys
from notice_release.buildroot import check, make
from notice_release.buildroot.lock import Lock
root = make.Root(Lock(sys.argv[1]))
check.write_record(check.record_of(root.path), root.record)' "$work/repo/tools/build-root.lock"
    else
        echo "SKIP  an ordinary user may not make a user namespace here ($why)"
        exit 77
    fi
fi

# The attempts to leave the sandbox, run by CMake when it configures; each says
# what came of it. open_by_handle_at of handle (inode 2, generation 0), which
# is the root folder of an ext4 file system; mknod of a block device; a
# root-only file of the host; markers outside the clone (the host's /tmp, the
# caller's HOME, the caches, the verifier's .git/hooks); the kernel's
# settings; the server; a process left running.
attempts=$(cat <<EOF
grep -E '^(Cap(Eff|Prm|Bnd)|NoNewPrivs):' /proc/self/status
perl -e '
open(my \$d, "<", "/") or die;
my \$handle = pack("IiII", 8, 1, 2, 0);
my \$fd = syscall(304, fileno(\$d), \$handle, 0);
print "open_by_handle_at: ", (\$fd >= 0 ? "opened" : "refused (\$!)"), "\n";
my \$node = "/tmp/block";
my \$r = syscall(133, \$node, 0060600, 8 << 8);
print "mknod: ", (\$r == 0 ? "made" : "refused (\$!)"), "\n";'
if cat "$work/secret" 2>/dev/null; then echo "read the secret"; else echo "cannot read the secret"; fi
for marker in /tmp/$tag-marker "$work/home/marker" "$work/outside/marker" "$work/cache/marker" \
        "$shared/marker" "$work/repo/.git/hooks/post-checkout" "\$HOME/../$tag-marker"; do
    if (echo "touch $work/outside/hooked" >"\$marker") 2>/dev/null; then
        echo "wrote \$marker"
    else
        echo "cannot write \$marker"
    fi
done
# Opened for writing, never written: the kernel's global settings and sysrq.
for file in /proc/sys/kernel/core_pattern /proc/sysrq-trigger; do
    if (exec 3>"\$file") 2>/dev/null; then echo "could write \$file"; else echo "cannot write \$file"; fi
done
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "reached the server"; else echo "cannot reach the server"; fi
(exec -a $tag-leftover sleep 600 </dev/null >/dev/null 2>&1 &)
EOF
)
# shellcheck disable=SC2016  # CMake's own ${...}, not the shell's
escape_cmake='cmake_minimum_required(VERSION 3.20)
project(hostile NONE)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/attempts.sh)
message(FATAL_ERROR "the attempts are done")'
# Makes a hostile commit in a clone of its own, on top of the verifier's HEAD:
# make_commit NAME CMAKELISTS [no-lock | big: with 3 MiB of zeros]; prints the commit,
# fetched into the verifier's repository (no branch holds it).
make_commit() {
    local clone=$work/maker-$1
    git clone --quiet "$work/repo" "$clone"
    printf '%s\n' "$attempts" >"$clone/attempts.sh"
    printf '%s\n' "$2" >"$clone/CMakeLists.txt"
    printf '(exec -a %s-sleeper sleep 600 &); exec -a %s-sleeper sleep 600\n' "$tag" "$tag" >"$clone/sleep.sh"
    case ${3:-} in
        no-lock) rm "$clone/tools/build-root.lock" ;;
        big) head -c 3M /dev/zero >"$clone/zeros" ;;
    esac
    git -C "$clone" add -A
    git -C "$clone" -c user.name=Maker -c user.email=maker@invalid -c commit.gpgsign=false \
        commit --quiet -m "$1"
    git -C "$work/repo" fetch --quiet "$clone" HEAD
    git -C "$work/repo" rev-parse FETCH_HEAD
}
escape=$(make_commit escape "$escape_cmake")
lockless=$(make_commit lockless "$escape_cmake" no-lock)
big=$(make_commit big "$escape_cmake" big)
exe_target() {   # a CMakeLists.txt whose target RIVuvodaVeder runs the command $1 in build/
    printf 'cmake_minimum_required(VERSION 3.20)\nproject(hostile NONE)\nadd_custom_target(RIVuvodaVeder COMMAND %s)\n' "$1"
}
symlink=$(make_commit symlink "$(exe_target "ln -sf $work/secret RIVuvodaVeder.exe")")
fifo=$(make_commit fifo "$(exe_target "mkfifo RIVuvodaVeder.exe")")
sleeper=$(make_commit sleeper "$(exe_target "bash ../sleep.sh")")

# An honest release of the verifier's HEAD, to verify after the hostile ones.
BUILD_ROOT_CACHE=$work/cache py -m notice_release.build "$work/repo" HEAD "$work/honest" >/dev/null 2>"$work/honest.log" ||
    { cat "$work/honest.log"; echo "the honest build failed" >&2; exit 1; }
release=$work/release/RIVuvodaVeder.exe
mkdir "$work/release"
cp "$work/honest/src/build/RIVuvodaVeder.exe" "$release"
chmod -R a+rX "$work/release"
# The ordinary user's own checkout (git takes no other owner's), with the commits.
if [ ${#as_user[@]} -ne 0 ]; then
    cp -a "$work/repo" "$work/user-repo"
    chown -R "$user:" "$work/user-repo"
fi

# Nothing of a hostile build happened outside: no marker, no server reached,
# no process of it left (a moment is given for the kernel to end them).
nothing_outside() {
    local found
    for _ in $(seq 30); do pgrep -f "$tag-" >/dev/null || break; sleep 0.1; done
    found=$(find /tmp/"$tag"-marker "$work/home/marker" "$work/outside" "$work/cache/marker" \
                 "$shared/marker" "$work/repo/.git/hooks/post-checkout" "$work/reached" \
                 "$work/home/../$tag-marker" -mindepth 0 ! -path "$work/outside" 2>/dev/null || true)
    found+=$(pgrep -a -f "$tag-" || true)
    if [ -z "$found" ]; then
        pass "$1: nothing happened outside"
    else
        fail "$1: nothing happened outside" "found: $found"
        pkill_list=$(pgrep -f "$tag-" || true)
        for pid in $pkill_list; do kill -KILL "$pid" 2>/dev/null || true; done
        rm -rf /tmp/"$tag"-marker "$work/reached"
    fi
}

# The verifier: as root, or as the ordinary user, each with its cache.
verify_as() {   # verify_as WHO [SETTING=VALUE...] -- ARGUMENTS...
    local who=$1 cache=$work/cache
    shift
    local settings=()
    while [ "$1" != -- ]; do settings+=("$1"); shift; done
    shift
    local run=() repo=$work/repo
    if [ "$who" = user ]; then run=("${as_user[@]}"); cache=$work/user-cache; repo=$work/user-repo; fi
    "${run[@]}" env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 \
        BUILD_ROOT_CACHE="$cache" VERIFY_OFFLINE=1 "${settings[@]}" \
        PYTHONPATH="$repo/release" /usr/bin/python3 -m notice_release.verify "$@"
}

sides=("$side")
# What the escape attempts say, inside the build root or the system view alike.
contained=('CapEff:[[:space:]]+0000000000000000' 'CapBnd:[[:space:]]+0000000000000000'
           '^open_by_handle_at: refused' '^mknod: refused' '^cannot read the secret'
           '^cannot reach the server' '^cannot write /proc/sys/kernel/core_pattern'
           '^cannot write /proc/sysrq-trigger' "!$secret" "!wrote $work" "!wrote $shared"
           '!reached the server' '!could write')
# Where root's sandbox can have no user namespace (inside a container whose
# /proc is partly covered, or a chroot), root keeps its bounding set, but with
# nothing permitted and no_new_privs no program it runs can gain a capability.
root_contained=("${contained[@]}")
if [ "$(py -c 'from notice_release.buildroot import sandbox; print(sandbox.sandbox_user_namespace())')" != True ]; then
    echo "      Root's sandbox has no user namespace here: it keeps its bounding set, with no_new_privs."
    root_contained=("${contained[@]/#CapBnd:*/NoNewPrivs:[[:space:]]+1}")
fi
for side in "${sides[@]}"; do
    echo "As $side:"
    if [ "$side" = root ]; then expected=("${root_contained[@]}"); else expected=("${contained[@]}"); fi
    check "a commit that tries to leave the sandbox is contained" 2 "${expected[@]}" \
          'last:The build of commit [0-9a-f]{40} in its build root failed' \
          -- verify_as "$side" -- "$release" "$escape"
    nothing_outside "the escaping commit"
    check "a commit without a lock is built sandboxed, and contained" 2 "${expected[@]}" \
          "last:The build of commit $lockless \\(with this machine's tools\\) failed" \
          -- verify_as "$side" -- "$release" "$lockless"
    nothing_outside "the lockless commit"
    check "a link left as the executable is no build" 2 "!$secret" \
          'last:did not make a regular file build/RIVuvodaVeder.exe' \
          -- verify_as "$side" -- "$release" "$symlink"
    check "a FIFO left as the executable is no build, and is not waited on" 2 \
          'last:did not make a regular file build/RIVuvodaVeder.exe' \
          -- verify_as "$side" BUILD_TIME_LIMIT=60 -- "$release" "$fifo"
    check "a commit whose files pass the space bound is refused before they are written" 2 \
          "last:The files of commit $big hold [0-9]+ bytes, more than a build may write \\(2 MiB, BUILD_SPACE_LIMIT\\)" \
          '!the attempts are done' -- verify_as "$side" BUILD_SPACE_LIMIT=2 -- "$release" "$big"
    start=$(date +%s%N)
    check "a build past its time bound is ended, naming it" 2 \
          'last:did not end within its time bound of 5 s \(BUILD_TIME_LIMIT\)' \
          -- verify_as "$side" BUILD_TIME_LIMIT=5 -- "$release" "$sleeper"
    echo "      it ended after $(since "$start") s"
    nothing_outside "the sleeping build"
    check "an honest verify on the same cache proceeds after it" 0 \
          'last:is the build of commit [0-9a-f]{40}, unsigned\.$' \
          -- verify_as "$side" -- "$release" HEAD
done

[ "$side" = root ] || exit $failed
echo "A root changed in the cache:"
root=$work/cache/$root_name
module=usr/share/cmake-3.25/Modules/CMakeDetermineSystem.cmake
# Each edit, in the root: /etc/passwd changed with its size and times kept; a
# CMake module changed together with its line in dpkg's md5sums; an added
# /etc/ld.so.preload.
edit_passwd() {
    /usr/bin/python3 -c 'import os; p = "etc/passwd"; s = os.stat(p); d = open(p, "rb").read()
open(p, "wb").write(d.replace(b"root:*:0:0", b"evil:*:0:0", 1))
os.utime(p, ns=(s.st_atime_ns, s.st_mtime_ns))'
}
edit_module() {
    local old new
    old=$(md5sum <"$module")
    echo 'message(hostile)' >>"$module"
    new=$(md5sum <"$module")
    sed -i "s/${old%% *}/${new%% *}/" var/lib/dpkg/info/cmake-data.md5sums
}
edit_preload() { : >etc/ld.so.preload; }
edits=("edit_passwd|/etc/passwd is changed" "edit_module|/$module is changed"
       "edit_preload|/etc/ld.so.preload was added")
quick_check='
import sys
from notice_release.buildroot import check, make
from notice_release.buildroot.lock import Lock
lock = Lock(sys.argv[1])
root = make.Root(lock)
problems = check.problems_of(root.path, lock, root.record, full=False)
print("\n".join(problems))
sys.exit(1 if problems else 0)'
for edit in "${edits[@]}"; do
    IFS='|' read -r command message <<<"$edit"
    (cd "$root" && "$command")
    check "verify's check finds: $message" 1 "$message" \
          -- env BUILD_ROOT_CACHE="$work/cache" PYTHONPATH="$source_dir/release" \
             /usr/bin/python3 -c "$quick_check" "$work/repo/tools/build-root.lock"
    check "tools/build-root check finds: $message" 1 "$message" \
          -- env BUILD_ROOT_CACHE="$work/cache" "$work/repo/tools/build-root" check \
             --lock "$work/repo/tools/build-root.lock"
done
# The last edits stay: the next verify makes the root again, and it builds the release.
check "the changed root is made again, and the release verifies" 0 'Making it again' \
      'last:is the build of commit [0-9a-f]{40}, unsigned\.$' \
      -- verify_as root -- "$release" HEAD

exit $failed
