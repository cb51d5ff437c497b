#!/usr/bin/env bash
# shellcheck disable=SC2016  # the single-quoted scripts are bash -c's own
# Releases a snapshot of the source, signed with a throw-away certificate and
# unsigned, and checks them with tools/verify, sha256sum and a reading of the signature; tries
# releases that must be refused, into folders that must be used or refused,
# and with build settings in the environment that must not change it; then
# asks Wine's WinVerifyTrust about them, and leaves a copy of the signed file
# at SIGNED_COPY for the test that starts it.
#
# usage: tests/release.sh SOURCE_DIR TRUST_CHECK_EXE SIGNED_COPY -- RUNNER...
# RUNNER runs a Windows program (e.g. wine).
set -euo pipefail
# The checks read the tools' output (sha256sum's "OK" among it) in English.
export LC_ALL=C.UTF-8
unset LANGUAGE

usage="usage: tests/release.sh SOURCE_DIR TRUST_CHECK_EXE SIGNED_COPY -- RUNNER..."
if [ $# -lt 5 ] || [ "$4" != -- ]; then
    echo "$usage" >&2
    exit 2
fi
source_dir=$(realpath "$1")
trust_check=$(realpath "$2")
signed_copy=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
shift 4
runner=("$@")

work=$(mktemp -d /tmp/notice-release-test.XXXXXX)
servers=()
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    local pid
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0

source "$here/cases.sh"

# The throw-away PKI (release/tests/pki.py), in $work: a root, and a
# code-signing certificate signed by it, in a PKCS#12 file; every password is
# read from a file.
cd "$work"
pki() { /usr/bin/python3 "$source_dir/release/tests/pki.py" "$work" "$@"; }
pki password password                   # the PKCS#12 file's
pki password wrong-password
pki cert root "/CN=Throw-away Test Root" --ca --key-usage keyCertSign
pki cert signer "/CN=Throw-away Test Publisher/O=Test Maker" --issuer root --eku codeSigning
pki pkcs12 signer signer.p12 --password-file password
signer_subject="/CN=Throw-away Test Publisher/O=Test Maker"
# The same key and chain in a PKCS#12 file without a password, so no secret.
pki pkcs12 signer no-password.p12

# An RFC 3161 time-stamp server on this machine, its certificate from the same root.
pki cert tsa "/CN=Throw-away Test Time-Stamp Server" --issuer root --eku critical,timeStamping
printf '%s\n' '[tsa]' 'default_tsa = server' '[server]' 'serial = tsa.serial' \
    'crypto_device = builtin' 'signer_digest = sha256' 'default_policy = 1.2.3.4.1' \
    'digests = sha256, sha384, sha512' 'ess_cert_id_alg = sha256' >tsa.cnf
# And one that takes the request and never answers.
serve timestamp tsa.port
serve silent silent.port
tsa_url=http://127.0.0.1:$(cat tsa.port)/
silent_url=http://127.0.0.1:$(cat silent.port)/

# Certificates of the same key that no verifier takes for code: one for web
# servers, one expired and one not valid yet, each in a PKCS#12 file.
for cert in "web 20200101000000Z 20991231000000Z serverAuth" \
            "expired 20200101000000Z 20200102000000Z codeSigning" \
            "future 20991231000000Z 21000101000000Z codeSigning"; do
    read -r name from until purpose <<<"$cert"
    pki cert "$name" "/CN=Throw-away Test Publisher/O=Test Maker" --issuer root --key-of signer \
        --eku "$purpose" --from "$from" --until "$until"
    pki pkcs12 "$name" "$name.p12" --password-file password
done

# A stand-in for git, which tools/release, the build's clone and tools/verify
# run, that notes which signing settings reach it, then runs the real one.
# (The build root's tools get a fixed environment of their own.)
mkdir stubs
printf '%s\n' '#!/usr/bin/env bash' \
    '{ echo "git ran"; compgen -e | grep "^SIGN_" || true; } >>"$(dirname "$0")/seen"' \
    'PATH=${PATH#*:} exec git "$@"' >stubs/git
chmod +x stubs/git

snapshot_repo repo "A release to test"
commit=$(git -C repo rev-parse HEAD)
cd repo

sign=(SIGN_PKCS12="$work/signer.p12" SIGN_PASSWORD_FILE="$work/password"
      SIGN_VERIFY_CA="$work/root.pem")
nosign=(-u SIGN_PKCS12 -u SIGN_PASSWORD_FILE -u SIGN_TIMESTAMP_URL -u SIGN_TIMESTAMP_TIMEOUT
        -u SIGN_VERIFY_CA)

echo "Releases:"
check "a signed release is made, and no password is printed" 0 "signed by $signer_subject" \
      "no time stamp" "^[0-9a-f]{64}  RIVuvodaVeder.exe$" "^[0-9a-f]{64}  BUILDINFO$" \
      "!$(cat "$work/password")" "!$(cat "$work/key-password")" -- \
      env "${nosign[@]}" "${sign[@]}" PATH="$work/stubs:$PATH" tools/release "$work/signed"
check "the processes besides the signing ran without the signing settings" 0 "^git ran$" \
      "!SIGN_" -- cat "$work/stubs/seen"
check "an unsigned release is made" 0 "not signed" "unsigned:" -- \
      env "${nosign[@]}" tools/release "$work/unsigned"
check "a time-stamped release is made" 0 "Time-stamping the signature at $tsa_url" \
      "signed by $signer_subject" -- \
      env "${nosign[@]}" "${sign[@]}" SIGN_TIMESTAMP_URL="$tsa_url" tools/release "$work/stamped"
check "a key without a password signs" 0 "signed by $signer_subject" -- \
      env "${nosign[@]}" SIGN_PKCS12="$work/no-password.p12" SIGN_VERIFY_CA="$work/root.pem" \
      tools/release "$work/no-password"
declare -A signing_line=([signed]="^signing: osslsigncode [0-9]" [unsigned]="^signing: none$")
for release in signed unsigned; do
    check "the $release release's SHA256SUMS check" 0 "RIVuvodaVeder.exe: OK" "BUILDINFO: OK" -- \
          bash -c 'cd "$1" && sha256sum -c SHA256SUMS' _ "$work/$release"
    check "the $release release's BUILDINFO names the commit and the toolchain" 0 \
          "^commit: $commit$" "^compiler: .*Debian g\+\+-mingw-w64-i686-posix [0-9]" \
          "^binutils: .*Debian binutils-mingw-w64-i686 [0-9]" "^windres: GNU windres" \
          "^cmake: cmake version [0-9].*Debian cmake [0-9]" \
          "^ninja: [0-9].*Debian ninja-build [0-9]" "${signing_line[$release]}" -- \
          cat "$work/$release/BUILDINFO"
done
# The signature as the project's own reader sees it (osslsigncode's printed
# words differ between its versions, so they are not read).
check "the signature is SHA-256, described, and by the signer" 0 \
      "^digest: SHA-256$" "^description: Orvelin Plugin Placeholder EXE$" \
      "^signer: $signer_subject$" -- \
      env PYTHONPATH="$source_dir/release" /usr/bin/python3 -m notice_release.signature \
      describe "$work/signed/RIVuvodaVeder.exe"
check "the signature checks against the root" 0 "last:^signed by $signer_subject$" -- \
      env PYTHONPATH="$source_dir/release" /usr/bin/python3 -m notice_release.signature \
      check --ca "$work/root.pem" "$work/signed/RIVuvodaVeder.exe"

# Copies file $1 to $3 with the byte at offset $2 inverted.
flip_byte() {
    python3 -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[int(sys.argv[2])] ^= 0xFF
open(sys.argv[3], "wb").write(data)' "$@"
}

# Copies of the signed release, each with one byte flipped in the middle of a
# section's bytes in the file; offsets[SECTION] is that byte's offset, hex[SECTION]
# as tools/verify writes it.
declare -A offsets hex
for section in .text .rsrc; do
    read -r at size < <(PYTHONPATH="$source_dir/release" /usr/bin/python3 -m notice_release.pe \
                        sections "$work/signed/RIVuvodaVeder.exe" |
                        while read -r name offset length; do
                            [ "$name" != "$section" ] || echo "$offset $length"
                        done)
    offsets[$section]=$((at + size / 2))
    hex[$section]=$(printf '0x%X' "${offsets[$section]}")
    mkdir "$work/tampered$section"
    flip_byte "$work/signed/RIVuvodaVeder.exe" "${offsets[$section]}" \
              "$work/tampered$section/RIVuvodaVeder.exe"
done

# Other bytes, properly signed: the unsigned release with a byte of .rsrc flipped.
mkdir "$work/other-bytes"
flip_byte "$work/unsigned/RIVuvodaVeder.exe" "${offsets[.rsrc]}" "$work/other-bytes.exe"
osslsigncode sign -h sha256 -pkcs12 "$work/signer.p12" -readpass "$work/password" \
    -in "$work/other-bytes.exe" -out "$work/other-bytes/RIVuvodaVeder.exe" >/dev/null

# A release whose BUILDINFO names another compiler.
cp -r "$work/signed" "$work/other-compiler"
sed -i 's/^compiler: .*/compiler: some other compiler 1.0/' "$work/other-compiler/BUILDINFO"

echo "tools/verify:"
ok_line="RIVuvodaVeder.exe is the build of commit $commit"
not_line="RIVuvodaVeder.exe is NOT the build of commit $commit"
check "a signed release verifies against its root" 0 \
      "last:$ok_line, signed by $signer_subject\.$" "toolchain here is the one in BUILDINFO" \
      "^Primary signature by $signer_subject: .*no time stamp \(it holds only while" -- \
      tools/verify --ca "$work/root.pem" "$work/signed/RIVuvodaVeder.exe"
check "a signed release verifies when named by its commit" 0 "last:$ok_line, signed by" -- \
      tools/verify --ca "$work/root.pem" "$work/signed/RIVuvodaVeder.exe" "$commit"
check "a signature from an unknown root does not verify" 1 \
      "last:NOT verified as the build of commit $commit: .*signature is not sound: .*does not lead to a trusted root" -- \
      tools/verify "$work/signed/RIVuvodaVeder.exe"
check "a time-stamped release verifies, with its time stamp" 0 \
      "^Primary signature by $signer_subject: .*, time-stamped 20[0-9-]{8} [0-9:]{8} UTC by /CN=Throw-away Test Time-Stamp Server: sound\.$" \
      "last:$ok_line, signed by $signer_subject\.$" -- \
      tools/verify --ca "$work/root.pem" "$work/stamped/RIVuvodaVeder.exe"
check "an unsigned release verifies" 0 "last:$ok_line, unsigned\.$" -- \
      tools/verify "$work/unsigned/RIVuvodaVeder.exe"
for section in .text .rsrc; do
    check "a byte flipped in $section is found there" 1 \
          "last:$not_line: .* at offset ${hex[$section]} .*, in section \\$section\.$" -- \
          tools/verify --ca "$work/root.pem" "$work/tampered$section/RIVuvodaVeder.exe"
done
check "a signature of other bytes is found, with where they differ" 1 \
      "last:$not_line: it signs other bytes; .* offset ${hex[.rsrc]} .*, in section \.rsrc\.$" -- \
      tools/verify --ca "$work/root.pem" "$work/other-bytes/RIVuvodaVeder.exe"
check "another toolchain in BUILDINFO is named" 0 "toolchain here differs" \
      "release: compiler: some other compiler 1.0" \
      "here: +compiler: i686-w64-mingw32-g\+\+-posix" "last:$ok_line, signed by" -- \
      tools/verify --ca "$work/root.pem" "$work/other-compiler/RIVuvodaVeder.exe"

echo "Bad input:"
# Releases that must fail: folder name | what they must print | their settings.
key=SIGN_PKCS12=$work/signer.p12
pass=SIGN_PASSWORD_FILE=$work/password
ca=SIGN_VERIFY_CA=$work/root.pem
bad_releases=(
    "wrong-password|is not a PKCS#12 file, or its password|$key SIGN_PASSWORD_FILE=$work/wrong-password"
    "missing-key|SIGN_PKCS12: cannot read the file|SIGN_PKCS12=$work/no-such.p12"
    "key-not-pkcs12|is not a PKCS#12 file|SIGN_PKCS12=$work/root.pem"
    "missing-password-file|SIGN_PASSWORD_FILE: cannot read|$key SIGN_PASSWORD_FILE=$work/no-such"
    "missing-roots|SIGN_VERIFY_CA: cannot read|$key $pass SIGN_VERIFY_CA=$work/no-such.pem"
    "web-server-certificate|cannot sign code: it has no codeSigning extended key usage|SIGN_PKCS12=$work/web.p12 $pass $ca"
    "expired-certificate|cannot sign code: it expired on 2020-01-02 00:00:00 UTC|SIGN_PKCS12=$work/expired.p12 $pass $ca"
    "future-certificate|cannot sign code: it is not valid until 2099-12-31 00:00:00 UTC|SIGN_PKCS12=$work/future.p12 $pass $ca"
    "root-unknown-to-verifiers|tools/verify does not accept the release|$key $pass"
    "time-stamp-server-down|Signing failed|${sign[*]} SIGN_TIMESTAMP_URL=http://127.0.0.1:1/"
    "time-stamp-server-silent|did not end within 3 seconds.*$silent_url did not answer|${sign[*]} SIGN_TIMESTAMP_URL=$silent_url SIGN_TIMESTAMP_TIMEOUT=3"
)
for case in "${bad_releases[@]}"; do
    IFS='|' read -r name message settings <<<"$case"
    read -r -a settings <<<"$settings"
    check "a release with $name fails and prints no password" nonzero "$message" \
          "!$(cat "$work/password")" "!$(cat "$work/wrong-password")" -- \
          env "${nosign[@]}" "${settings[@]}" tools/release "$work/bad-$name"
    check "the release with $name left no file" 0 "^0$" -- \
          bash -c 'find "$1" -type f 2>/dev/null | wc -l' _ "$work/bad-$name"
done
check "no refused release left a folder beside its DIR" 0 "^0$" -- \
      bash -c 'find "$1" -maxdepth 1 -name ".*.new.*" | wc -l' _ "$work"
echo "changed" >>README.md
check "uncommitted changes stop a release" nonzero "uncommitted changes" "README.md" -- \
      env "${nosign[@]}" tools/release "$work/dirty"
git checkout --quiet README.md
check "the refused release left no file" 0 "^0$" -- \
      bash -c 'find "$1" -type f 2>/dev/null | wc -l' _ "$work/dirty"

echo "Release folders:"
# Folders that are used: a new one inside a new one, an empty one, and a
# previous release (the signed one), which the unsigned release replaces.
mkdir "$work/empty-dir"
cp -r "$work/signed" "$work/previous-release"
for dir in new-parent/new-dir empty-dir previous-release; do
    check "a release goes into $dir" 0 "Released commit $commit in $work/$dir, unsigned" -- \
          env "${nosign[@]}" tools/release "$work/$dir"
    check "$dir holds the unsigned release's three files alone" 0 \
          "^BUILDINFO RIVuvodaVeder.exe SHA256SUMS $" "RIVuvodaVeder.exe: OK" "BUILDINFO: OK" -- \
          bash -c 'cd "$1" && ls -A | tr "\n" " " && echo && sha256sum -c SHA256SUMS &&
                   cmp RIVuvodaVeder.exe "$2"' _ "$work/$dir" "$work/unsigned/RIVuvodaVeder.exe"
done
# Folders that are refused, and must be left as they were: a release with one
# more file, a folder of something else, and a file.
mkdir "$work/release-and-more" "$work/other-folder"
cp "$work/signed/"* "$work/release-and-more/"
echo "notes" >"$work/release-and-more/notes.txt"
mkdir "$work/other-folder/RIVuvodaVeder.exe"
echo "a file" >"$work/a-file"
for dir in release-and-more other-folder a-file; do
    listing=$(cd "$work" && find "$dir" -printf '%p %y %s %T@\n' | sort)
    check "a release into $dir is refused" 1 "$work/$dir (holds other things|is not a folder)" -- \
          env "${nosign[@]}" tools/release "$work/$dir"
    check "$dir is left as it was" 0 -- \
          bash -c 'cd "$1" && diff <(find "$2" -printf "%p %y %s %T@\n" | sort) - <<<"$3"' \
          _ "$work" "$dir" "$listing"
done

echo "Clean environment:"
# Build settings of the caller that would each change the bytes, were they
# to reach the build: the release is still the plain unsigned one.
printf '%s\n' '#!/bin/sh' 'exec "$@" -mtune=pentium' >"$work/launcher"
chmod +x "$work/launcher"
settings_cases=(
    "CXXFLAGS=-mtune=pentium"
    "LDFLAGS=-Wl,--image-base,0x20000000"
    "RCFLAGS=-DDEFAULT_CHARSET=0"
    "CMAKE_CXX_COMPILER_LAUNCHER=$work/launcher"
)
for setting in "${settings_cases[@]}"; do
    check "with $setting, the release is the plain build" 0 "Released commit" -- \
          bash -c 'env "${@:3}" tools/release "$1" && cmp "$1/RIVuvodaVeder.exe" "$2"' _ \
          "$work/env-${setting%%=*}" "$work/unsigned/RIVuvodaVeder.exe" "${nosign[@]}" "$setting"
done

echo "Under Wine:"
# The name Wine gives a Unix path: drive Z: is the Unix root.
windows_path() { echo "Z:${1//\//\\}"; }
# WinVerifyTrust: the signed file's signature is whole (S_OK, or CERT_E_UNTRUSTEDROOT
# where the platform does not take the throw-away root; Wine 8 gives S_OK); a
# tampered copy's digest does not match (TRUST_E_BAD_DIGEST); the unsigned file
# has no signature (TRUST_E_NOSIGNATURE).
trust_cases=(
    "signed/RIVuvodaVeder.exe any 0x(00000000|800B0109)"
    "tampered.text/RIVuvodaVeder.exe 1 0x80096010"
    "tampered.rsrc/RIVuvodaVeder.exe 1 0x80096010"
    "unsigned/RIVuvodaVeder.exe 1 0x800B0100"
)
for case in "${trust_cases[@]}"; do
    read -r file status answer <<<"$case"
    check "WinVerifyTrust answers $answer for $file" "$status" "^$answer" -- \
          "${runner[@]}" "$trust_check" "$(windows_path "$work/$file")"
done

mkdir -p "$(dirname "$signed_copy")"
cp "$work/signed/RIVuvodaVeder.exe" "$signed_copy"
exit $failed
