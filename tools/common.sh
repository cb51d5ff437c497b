# shellcheck shell=bash
# Shared by the developer tools and the release chain's commands: the
# packages the project needs, and installing the missing ones; for the
# developer tools, the build. Sourced, not run; it sets ROOT, the checkout's
# top folder, and changes nothing else.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../release/packages.sh
source "$ROOT/release/packages.sh"

# What the build, the tests and the tools need: the compiler, Wine and a
# display, the release chain's own (signing, its Python libraries, the build
# root), and the test and lint tools of its tests.
PACKAGES=("${HOST_TOOLCHAIN_PACKAGES[@]}" googletest
          wine wine32:i386 fonts-wine xvfb openbox xdotool x11-utils imagemagick
          "${RELEASE_PACKAGES[@]}" "${RELEASE_TEST_PACKAGES[@]}" python3-pytest shellcheck pyflakes3
          mypy)

# Installs whichever of the packages named (default: PACKAGES) is missing, with
# apt-get (through sudo when not root), adding the i386 architecture only for
# a package of it.
# apt-get gets DEBIAN_FRONTEND through env, as sudo clears the caller's
# environment; its output goes to a log, shown only when the install fails.
install_missing() {
    local missing=() pkg sudo=() log
    [ $# -gt 0 ] || set -- "${PACKAGES[@]}"
    # One query for all (a query each costs verify a quarter of a second); a
    # name it does not list as installed (one with an architecture) is asked alone.
    local installed
    installed=$'\n'$(dpkg-query -W -f='${Package}\t${Status}\n' "$@" 2>/dev/null)$'\n' || true
    # A package that two lists name is asked for, and named, once.
    local -A seen=()
    for pkg in "$@"; do
        [ -z "${seen[$pkg]:-}" ] || continue
        seen[$pkg]=1
        [[ $installed == *$'\n'"$pkg"$'\tinstall ok installed\n'* ]] ||
            dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else sudo=(false); fi
    fi
    echo "Installing: ${missing[*]}"
    log=$(mktemp -t notice-apt.XXXXXX)
    if ! { command -v apt-get >/dev/null 2>&1 &&
           { [[ " ${missing[*]}" != *:i386* ]] ||
             dpkg --print-foreign-architectures | grep -qx i386 ||
             "${sudo[@]}" dpkg --add-architecture i386; } &&
           "${sudo[@]}" apt-get update -qq &&
           "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
               apt-get install -y -qq "${missing[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "Could not install these packages; install them and try again:" >&2
        echo "  ${missing[*]}" >&2
        exit 1
    fi
    rm -f "$log"
}

# Installs the host's toolchain (HOST_TOOLCHAIN_PACKAGES) with install_missing
# when one of the words given names a commit of this checkout that has no
# build root's lock: such a commit is built with this machine's tools, and any
# other in its root, with none of them. A word that names no commit (a file,
# an option) is passed over; tools/verify gives its arguments and HEAD, as
# the commit it builds is one of them, tools/release HEAD. Where the tools are
# still missing, the build itself refuses such a commit, naming them. git gets
# none of the signing settings, which are for the signing step alone.
install_toolchain_for() (
    unset "${!SIGN_@}"
    local word commit
    for word in "$@"; do
        commit=$(git -C "$ROOT" rev-parse --verify --quiet --end-of-options "$word^{commit}" \
                 2>/dev/null) || continue
        if ! git -C "$ROOT" cat-file -e "$commit:tools/build-root.lock" 2>/dev/null; then
            install_missing "${HOST_TOOLCHAIN_PACKAGES[@]}"
            return
        fi
    done
)

# Configures and builds in $ROOT; arguments go to the build, as --target NAME.
build() {
    (cd "$ROOT" && cmake --preset mingw >/dev/null && cmake --build --preset mingw "$@")
}
