# Shared by tools/run, tools/test and tools/bench: installs what the project
# needs, builds it, and starts a private Wine on a virtual X display.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

PACKAGES=(cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest
          wine wine32:i386 fonts-wine xvfb openbox xdotool x11-utils imagemagick osslsigncode openssl python3)

# Installs whichever of PACKAGES is missing, with apt-get (through sudo when not root).
install_missing() {
    local missing=() pkg sudo=()
    for pkg in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else sudo=(false); fi
    fi
    echo "Installing: ${missing[*]}"
    if ! { command -v apt-get >/dev/null 2>&1 &&
           { dpkg --print-foreign-architectures | grep -qx i386 ||
             "${sudo[@]}" dpkg --add-architecture i386; } &&
           "${sudo[@]}" apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" \
               >/dev/null; }; then
        echo "Could not install these packages; install them and try again:" >&2
        echo "  ${missing[*]}" >&2
        exit 1
    fi
}

build() {
    cmake --preset mingw >/dev/null && cmake --build --preset mingw
}

# Starts Xvfb on a display number it picks itself, with a window manager, and
# exports DISPLAY.
start_display() {
    local number
    number=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
        [ -s "$number" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(cat "$number")"
    rm -f "$number"
    xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; exit 1; }
    # A window manager gives the newest window the focus, as a desktop does.
    openbox --sm-disable >/dev/null 2>&1 &
    WM_PID=$!
    for _ in $(seq 100); do     # until it has taken charge of the screen
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.1
    done
    echo "openbox did not take charge of $DISPLAY; going on without a window manager" >&2
}

# Makes a Wine prefix at $1 and keeps its server running, so that Wine's
# background services start now, with their output sent away from the caller.
start_wine() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wineboot -i >/dev/null 2>&1
    # Debian's Wine does not find the fonts of fonts-wine by itself (Marlett draws
    # the caption's buttons, Tahoma the dialog's text): put them in the prefix.
    cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
    # Wine draws the caption and its close box itself, as Windows does.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
}

# Ends what start_display and start_wine started, and waits for Wine to be gone.
# It never fails: in an exit trap under set -e, a failing command would replace
# the script's own exit status.
stop_all() {
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
    fi
    if [ -n "${WM_PID:-}" ]; then kill "$WM_PID" 2>/dev/null || true; fi
    if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
