# Shared by tools/release and tools/verify: builds one commit in a clean clone,
# and names the toolchain that builds it. Sourced after common.sh, not run.

# What tools/build-root needs on this machine to make a pinned build root and
# build in it; tools/release and tools/verify install them.
BUILD_ROOT_PACKAGES=(mmdebstrap bubblewrap uidmap python3-debian debian-archive-keyring
                     distro-info-data)

# Builds commit $1 of the repository at $ROOT in a fresh clone inside folder $2,
# exactly as a release is built: the executable lands at
# $2/src/build/RIVuvodaVeder.exe, and $2/toolchain names the tools that built
# it, as BUILDINFO's lines after the commit. built_with tells where it was
# built: "pinned", in the build root that the commit's own tools/build-root.lock
# pins (see tools/build-root); "host", with this machine's own tools, for a
# commit that has no lock.
build_commit() {
    local commit=$1 work=$2 lock=tools/build-root.lock
    local make='cmake --preset mingw -DBUILD_TESTING=OFF &&
                cmake --build --preset mingw --target RIVuvodaVeder'
    # --shared borrows the repository's objects, so any commit in it can be
    # checked out, also one that no branch holds.
    git clone --quiet --shared --no-checkout "$ROOT" "$work/src" || return 1
    git -C "$work/src" -c advice.detachedHead=false checkout --quiet "$commit" || return 1
    # Nothing of the caller's environment reaches the build: CFLAGS, LDFLAGS,
    # CMAKE_* and the like would change its bytes, and the signing settings are
    # for the signing step alone. In the build root it gets a fixed PATH, HOME
    # and locale (tools/build-root's BUILD_ENV); on the host, the search path.
    if git -C "$work/src" cat-file -e "HEAD:$lock" 2>/dev/null; then
        # The commit's own lock, whatever the working tree holds. The root is
        # made (once per lock, then checked on each use) before the build, so
        # that its messages show as they come and are not taken for the build's.
        git -C "$work/src" show "HEAD:$lock" >"$work/build-root.lock" || return 1
        local build_root=$ROOT/tools/build-root
        local opts=(--lock "$work/build-root.lock" --name "$commit:$lock")
        if ! "$build_root" make "${opts[@]}" >/dev/null; then
            echo "Cannot make the build root of commit $commit, so it cannot be built." >&2
            return 1
        fi
        if ! "$build_root" run "${opts[@]}" --src "$work/src" --output "$work/build.log" \
                -- bash -c "$make"; then
            cat "$work/build.log" >&2
            echo "The build of commit $commit in its build root failed." >&2
            return 1
        fi
        # The toolchain as the root has it, then the root's lock and packages.
        { "$build_root" run "${opts[@]}" --src "$work/src" \
              -- bash -c "$(declare -f toolchain_info); toolchain_info" &&
          "$build_root" info "${opts[@]}"; } >"$work/toolchain" || return 1
        built_with=pinned
        return 0
    fi
    if ! env -i PATH="$PATH" HOME="$work" LC_ALL=C.UTF-8 bash -c "cd \"\$1\" && $make" _ "$work/src" \
            >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        echo "The build of commit $commit failed." >&2
        return 1
    fi
    toolchain_info >"$work/toolchain"
    built_with=host
}

# Prints the tools that make the executable, one "name: version" line each,
# with the Debian packages they come from: the lines of BUILDINFO after the commit.
toolchain_info() {
    local pkg
    local -A debian
    # In English whatever the caller's locale, so that BUILDINFO compares alike.
    local -x LC_ALL=C.UTF-8
    for pkg in g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
               mingw-w64-i686-dev cmake ninja-build; do
        debian[$pkg]=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || echo "not installed")
    done
    echo "compiler: $(i686-w64-mingw32-g++-posix --version | head -1)" \
         "(Debian g++-mingw-w64-i686-posix ${debian[g++-mingw-w64-i686-posix]}," \
         "gcc-mingw-w64-i686-posix ${debian[gcc-mingw-w64-i686-posix]})"
    echo "binutils: $(i686-w64-mingw32-ld --version | head -1)" \
         "(Debian binutils-mingw-w64-i686 ${debian[binutils-mingw-w64-i686]})"
    echo "windres: $(i686-w64-mingw32-windres --version | head -1)" \
         "(Debian binutils-mingw-w64-i686 ${debian[binutils-mingw-w64-i686]})"
    echo "runtime: MinGW-w64 (Debian mingw-w64-i686-dev ${debian[mingw-w64-i686-dev]})"
    echo "cmake: $(cmake --version | head -1) (Debian cmake ${debian[cmake]})"
    echo "ninja: $(ninja --version) (Debian ninja-build ${debian[ninja-build]})"
}
