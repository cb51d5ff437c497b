# Shared by tools/release and tools/verify: builds one commit in a clean clone,
# and names the toolchain that builds it. Sourced after common.sh, not run.

# Builds commit $1 of the repository at $ROOT in a fresh clone inside folder $2,
# exactly as a release is built: the executable lands at
# $2/src/build/RIVuvodaVeder.exe, and $2/toolchain names the tools that built
# it, as BUILDINFO's lines after the commit. built_with tells where it was
# built: "host", with this machine's own tools.
build_commit() {
    local commit=$1 work=$2
    # --shared borrows the repository's objects, so any commit in it can be
    # checked out, also one that no branch holds.
    git clone --quiet --shared --no-checkout "$ROOT" "$work/src" || return 1
    git -C "$work/src" -c advice.detachedHead=false checkout --quiet "$commit" || return 1
    # Nothing of the caller's environment but the search path reaches the
    # build: CFLAGS, LDFLAGS, CMAKE_* and the like would change its bytes, and
    # the signing settings are for the signing step alone.
    if ! env -i PATH="$PATH" HOME="$work" LC_ALL=C.UTF-8 \
            bash -c 'cd "$1" && cmake --preset mingw -DBUILD_TESTING=OFF &&
                     cmake --build --preset mingw --target RIVuvodaVeder' _ "$work/src" \
            >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        echo "The build of commit $commit failed." >&2
        return 1
    fi
    toolchain_info >"$work/toolchain"
    built_with=host
}

# Prints the signer's subject from osslsigncode verify's report on standard input.
signer_subject() {
    sed -n '/^Signer.s certificate:/,/Subject:/s/^[[:space:]]*Subject: //p' | head -1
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
