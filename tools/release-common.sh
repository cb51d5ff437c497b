# Shared by tools/release and tools/verify: builds one commit in a clean clone,
# and names the toolchain that builds it. Sourced after common.sh, not run.

# What tools/build-root needs on this machine to make a pinned build root and
# build in it; tools/release and tools/verify install them.
BUILD_ROOT_PACKAGES=(mmdebstrap bubblewrap uidmap python3-debian debian-archive-keyring
                     distro-info-data)

# Builds commit $1 of the repository at $ROOT in a fresh clone inside folder $2,
# exactly as a release is built (see release/notice_release/build.py): the
# executable lands at $2/src/build/RIVuvodaVeder.exe, and $2/toolchain names
# the tools that built it. Prints "pinned" (built in the commit's build root)
# or "host" (a commit without a lock, built with this machine's tools).
build_commit() {
    PYTHONPATH=$ROOT/release /usr/bin/python3 -m notice_release.build "$ROOT" "$1" "$2" | tail -n 1
}
