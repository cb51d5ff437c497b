#!/usr/bin/env bash
# Builds the executable from two copies of the source, in folders of different
# names, at different times, and checks that the two files are byte-identical
# and name neither folder.
set -euo pipefail
source=$1
work=$(mktemp -d /tmp/notice-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

hashes=()
for tree in "$work/a" "$work/second-tree"; do
    mkdir -p "$tree"
    tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
    (cd "$tree" && cmake --preset mingw -DBUILD_TESTING=OFF >/dev/null &&
        cmake --build --preset mingw >/dev/null)
    hashes+=("$(sha256sum "$tree/build/RIVuvodaVeder.exe" | cut -d' ' -f1)")
    echo "${hashes[-1]}  $tree/build/RIVuvodaVeder.exe"
    if grep -q -a -e "$work" -e "$source" "$tree/build/RIVuvodaVeder.exe"; then
        echo "the executable names its build folder" >&2
        exit 1
    fi
    sleep 2     # the second build at another second
done
[ "${hashes[0]}" = "${hashes[1]}" ] || { echo "the two builds differ" >&2; exit 1; }
