#!/usr/bin/env bash
# Checks tools/verify's verdicts on files that must fail it and those that must
# pass: an unsigned release of a snapshot of the source, and copies of it
# signed by osslsigncode with a throw-away PKI, one fixture for each kind of
# fault, and damaged or odd input. Needs no Wine.
#
# usage: tests/verify.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
unset LANGUAGE

[ $# -eq 1 ] || { echo "usage: tests/verify.sh SOURCE_DIR" >&2; exit 2; }
source_dir=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/notice-verify-test.XXXXXX)
pids=()
trap 'for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
failed=0

source "$here/cases.sh"

# Serves on 127.0.0.1 (release/tests/servers.py MODE PORT_FILE [OPTIONS]),
# waiting until it listens.
serve() {
    "$source_dir/release/tests/servers.py" "$@" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$2" ] && return 0; sleep 0.1; done
    echo "The $1 server did not start." >&2
    exit 1
}

# The throw-away PKI: a trusted root and a rogue one; every key's password is
# read from a file.
cd "$work"
openssl rand -hex 16 >key-password
for root in root rogue-root; do
    openssl req -x509 -newkey rsa:2048 -keyout $root.key -passout file:key-password -out $root.pem \
        -days 2 -subj "/CN=Throw-away $root" -addext basicConstraints=critical,CA:true \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
serve silent silent.port
serve files files.port
crl_base=http://127.0.0.1:$(cat files.port)
# Certificates NAME ROOT SUBJECT EXTENSIONS..., each with a key of its own.
# The CRL-named ones differ in where their revocation list lies: nothing
# listening, a server that never answers, and a list that revokes one of
# the two that name it.
certificates=(
    "signer root /CN=Throw-away Publisher/O=Test Maker|extendedKeyUsage=codeSigning"
    "rogue rogue-root /CN=Rogue Publisher|extendedKeyUsage=codeSigning"
    "server-eku root /CN=Wrong Purpose|extendedKeyUsage=serverAuth"
    "crl-unreachable root /CN=Unreachable CRL|extendedKeyUsage=codeSigning|crlDistributionPoints=URI:http://127.0.0.1:1/root.crl"
    "crl-silent root /CN=Silent CRL|extendedKeyUsage=codeSigning|crlDistributionPoints=URI:http://127.0.0.1:$(cat silent.port)/root.crl"
    "revoked root /CN=Revoked Publisher|extendedKeyUsage=codeSigning|crlDistributionPoints=URI:$crl_base/root.crl"
    "crl-listed root /CN=Listed Publisher|extendedKeyUsage=codeSigning|crlDistributionPoints=URI:$crl_base/root.crl"
    "tsa root /CN=Throw-away Time-Stamp Server|extendedKeyUsage=critical,timeStamping"
    "rogue-tsa rogue-root /CN=Rogue Time-Stamp Server|extendedKeyUsage=critical,timeStamping"
)
for entry in "${certificates[@]}"; do
    IFS='|' read -r -a extensions <<<"$entry"
    read -r name root subject <<<"${extensions[0]}"
    printf '%s\n' basicConstraints=CA:false keyUsage=critical,digitalSignature \
        "${extensions[@]:1}" >$name.ext
    openssl req -newkey rsa:2048 -keyout $name.key -passout file:key-password -out $name.csr \
        -subj "$subject" 2>/dev/null
    openssl x509 -req -in $name.csr -CA $root.pem -CAkey $root.key -passin file:key-password \
        -CAcreateserial -days 2 -extfile $name.ext -out $name.pem 2>/dev/null
done
# The root's revocation list, which revokes the "revoked" certificate.
printf '%s\n' '[ca]' 'default_ca = root' '[root]' 'database = index.txt' 'crlnumber = crlnumber' \
    'default_md = sha256' 'default_crl_days = 2' >ca.cnf
: >index.txt
echo 01 >crlnumber
openssl ca -config ca.cnf -cert root.pem -keyfile root.key -passin file:key-password \
    -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -cert root.pem -keyfile root.key -passin file:key-password \
    -gencrl -out root.crl.pem 2>/dev/null
openssl crl -in root.crl.pem -outform DER -out root.crl

# Two time-stamp servers, one whose authority leads to the trusted root and
# one whose authority is the rogue root's.
for tsa in tsa rogue-tsa; do
    mkdir $tsa.d
    cp $tsa.pem $tsa.d/tsa.pem
    cp $tsa.key $tsa.d/tsa.key
    cp key-password $tsa.d/
    printf '%s\n' '[tsa]' 'default_tsa = server' '[server]' 'serial = tsa.serial' \
        'crypto_device = builtin' 'signer_digest = sha256' 'default_policy = 1.2.3.4.1' \
        'digests = sha256, sha384, sha512' 'ess_cert_id_alg = sha256' >$tsa.d/tsa.cnf
    serve timestamp $tsa.d/tsa.port --folder $tsa.d
done

# A repository holding one commit, the source's tracked files as they are now,
# and its unsigned release: the genuine file that the fixtures sign.
snapshot_repo repo "A release to verify"
commit=$(git -C repo rev-parse HEAD)
verify=$work/repo/tools/verify
(cd repo && env -u SIGN_PKCS12 -u SIGN_PASSWORD_FILE -u SIGN_TIMESTAMP_URL tools/release "$work/release") \
    >release.log 2>&1 || { cat release.log >&2; exit 1; }
genuine=$work/release/RIVuvodaVeder.exe

# Signs $2 (default: the genuine file) into fixture folder $1 with the key
# named by $3, and osslsigncode's other options after it.
sign() {
    local name=$1 in=$2 key=$3
    shift 3
    mkdir -p "fixtures/$name"
    osslsigncode sign "$@" -certs $key.pem -key $key.key -readpass key-password \
        -in "$in" -out "fixtures/$name/RIVuvodaVeder.exe" >"fixtures/$name.log" 2>&1 ||
        { cat "fixtures/$name.log" >&2; exit 1; }
}
tsa_url() { echo "http://127.0.0.1:$(cat $1.d/tsa.port)/"; }
sign signed "$genuine" signer -h sha256
cp release/BUILDINFO fixtures/signed/
sign stamped "$genuine" signer -h sha256 -ts "$(tsa_url tsa)"
sign rogue "$genuine" rogue -h sha256
sign rogue-then-trusted fixtures/rogue/RIVuvodaVeder.exe signer -nest -h sha256 -ts "$(tsa_url tsa)"
sign trusted-then-rogue fixtures/signed/RIVuvodaVeder.exe rogue -nest -h sha256
sign trusted-then-stamped fixtures/signed/RIVuvodaVeder.exe signer -nest -h sha256 -ts "$(tsa_url tsa)"
sign rogue-tsa "$genuine" signer -h sha256 -ts "$(tsa_url rogue-tsa)"
sign sha1 "$genuine" signer -h sha1
sign md5 "$genuine" signer -h md5
sign server-eku "$genuine" server-eku -h sha256
for name in crl-unreachable crl-silent revoked crl-listed; do sign $name "$genuine" $name -h sha256; done
mkdir fixtures/blob
osslsigncode add -addUnauthenticatedBlob -in fixtures/signed/RIVuvodaVeder.exe \
    -out fixtures/blob/RIVuvodaVeder.exe >fixtures/blob.log 2>&1 || { cat fixtures/blob.log >&2; exit 1; }

# A legacy countersignature beside the signature, which tools/release never
# makes: the signer's own SignerInfo stands in for one, as only its presence counts.
/usr/bin/python3 - "$work/repo/tools" fixtures <<'EOF'
import os, struct, sys
sys.path.insert(0, sys.argv[1])
import pe_image
from asn1crypto import cms
folder = sys.argv[2]
data = open(os.path.join(folder, "signed/RIVuvodaVeder.exe"), "rb").read()
image = pe_image.Image(data)
info = cms.ContentInfo.load(image.certificates[0][2], strict=False)
signer = info["content"]["signer_infos"][0]
signer["unsigned_attrs"] = [{"type": "counter_signature", "values": [signer.copy()]}]
signature = info.dump(force=True)
signature += bytes(-len(signature) % 8)
table = struct.pack("<IHH", 8 + len(signature), 0x200, 2) + signature
unsigned = data[:image.certificate_offset]
unsigned = unsigned[:image.certificate_entry] + bytes(8) + unsigned[image.certificate_entry + 8:]
os.makedirs(os.path.join(folder, "countersigned"))
open(os.path.join(folder, "countersigned/RIVuvodaVeder.exe"), "wb").write(
    pe_image.with_certificate_table(unsigned, table))
EOF

# Damaged input: a truncated copy, a copy whose section count runs its table
# past the headers, and a copy whose certificate table entry is too long; and
# other bytes, signed, with a BUILDINFO naming another compiler.
python3 - "$work/fixtures" <<'EOF'
import os, struct, sys
folder = sys.argv[1]
data = open(os.path.join(folder, "signed/RIVuvodaVeder.exe"), "rb").read()
pe, = struct.unpack_from("<I", data, 0x3C)
optional = pe + 24
directories = optional + 96
cert_offset, cert_size = struct.unpack_from("<II", data, directories + 32)
def write(name, content):
    os.makedirs(os.path.join(folder, name))
    open(os.path.join(folder, name, "RIVuvodaVeder.exe"), "wb").write(content)
write("truncated", data[:len(data) // 2])
many = bytearray(data); struct.pack_into("<H", many, pe + 6, 200); write("section-count", many)
long = bytearray(data); struct.pack_into("<I", long, cert_offset, cert_size + 8); write("cert-entry", long)
genuine = bytearray(open(os.path.join(folder, "../release/RIVuvodaVeder.exe"), "rb").read())
genuine[cert_offset - 600] ^= 0xFF
open(os.path.join(folder, "changed.exe"), "wb").write(genuine)
EOF
sign other-tools fixtures/changed.exe signer -h sha256
sed 's/^compiler: .*/compiler: some other compiler 1.0/' release/BUILDINFO >fixtures/other-tools/BUILDINFO
cp release/SHA256SUMS fixtures/not-pe.exe
cp fixtures/signed/RIVuvodaVeder.exe fixtures/-dash.exe

# The --ca files: the root in DER, in PKCS#12, an empty file, and PEM with
# another certificate first and the root last, without its final newline.
openssl x509 -in root.pem -outform DER -out root.der
openssl pkcs12 -export -nokeys -in root.pem -passout pass: -out root.p12
: >empty.pem
{ cat rogue-root.pem; printf '%s' "$(cat root.pem)"; } >no-newline.pem

# A second commit without the build root's lock, as every commit before it.
git -C repo rm --quiet tools/build-root.lock
git -C repo -c user.name=Test -c user.email=test@invalid -c commit.gpgsign=false \
    commit --quiet -m "No build root"
unpinned=$(git -C repo rev-parse HEAD)
git -C repo -c advice.detachedHead=false checkout --quiet "$commit"

not_build="last:is NOT the build of commit $commit: "
ok="last:RIVuvodaVeder.exe is the build of commit $commit"
not_sound="last:RIVuvodaVeder.exe is NOT verified as the build of commit $commit: its bytes are that build with its signature, but the signature is not sound: "
cannot="last:Cannot tell whether .*RIVuvodaVeder.exe is the build of commit $commit: "
publisher="/CN=Throw-away Publisher/O=Test Maker"
ca=(--ca "$work/root.pem")
f=$work/fixtures
echo "Signatures:"
check "a signed release verifies" 0 "$ok, signed by $publisher\.$" \
      "^Primary signature by $publisher: .*no time stamp" -- "$verify" "${ca[@]}" "$f/signed/RIVuvodaVeder.exe"
check "a time-stamped release verifies, with its time stamp" 0 "$ok, signed by $publisher\.$" \
      "^Primary signature by $publisher: .*, time-stamped 20[0-9-]{8} [0-9:]{8} UTC by /CN=Throw-away Time-Stamp Server: sound\.$" -- \
      "$verify" "${ca[@]}" "$f/stamped/RIVuvodaVeder.exe"
check "an unknown root does not verify, as a trust failure" 1 \
      "${not_sound}primary signature by $publisher: its signer's certificate does not lead to a trusted root" \
      "!difference" -- "$verify" "$f/signed/RIVuvodaVeder.exe"
check "the primary signature decides, not a trusted nested one" 1 \
      "${not_sound}primary signature by /CN=Rogue Publisher: .*trusted root, or is not valid, at [0-9-]+ [0-9:]+ UTC\.$" \
      "^Nested signature 1 by $publisher: .*: sound\.$" -- \
      "$verify" "${ca[@]}" "$f/rogue-then-trusted/RIVuvodaVeder.exe"
check "an untrusted nested signature fails" 1 "^Primary signature by $publisher: .*: sound\.$" \
      "${not_sound}nested signature 1 by /CN=Rogue Publisher: .*trusted root" -- \
      "$verify" "${ca[@]}" "$f/trusted-then-rogue/RIVuvodaVeder.exe"
check "a nested signature's time stamp is not the primary's" 0 \
      "^Primary signature by $publisher: .*no time stamp" \
      "^Nested signature 1 by $publisher: .*time-stamped .*: sound\.$" "$ok, signed by $publisher\.$" -- \
      "$verify" "${ca[@]}" "$f/trusted-then-stamped/RIVuvodaVeder.exe"
check "a time stamp from an untrusted authority fails, and is not shown as a fact" 1 \
      "${not_sound}primary signature by $publisher: its time stamp does not verify" "!time-stamped" -- \
      "$verify" "${ca[@]}" "$f/rogue-tsa/RIVuvodaVeder.exe"
for digest in sha1:SHA-1 md5:MD5; do
    check "a signature with digest ${digest#*:} fails" 1 "${not_sound}.*its digest is ${digest#*:}, not SHA-256" -- \
          "$verify" "${ca[@]}" "$f/${digest%:*}/RIVuvodaVeder.exe"
done
check "an unauthenticated blob fails" 1 "${not_sound}.*unauthenticated attribute [0-9.]+, which a release never carries" -- \
      "$verify" "${ca[@]}" "$f/blob/RIVuvodaVeder.exe"
check "a legacy countersignature fails" 1 "${not_sound}.*carries a legacy countersignature" -- \
      "$verify" "${ca[@]}" "$f/countersigned/RIVuvodaVeder.exe"
check "a key not for code signing fails" 1 "${not_sound}.*not for code signing" -- \
      "$verify" "${ca[@]}" "$f/server-eku/RIVuvodaVeder.exe"
check "a revoked signer fails" 1 "${not_sound}.*/CN=Revoked Publisher was revoked" "Revocation lists read: $crl_base/root.crl" -- \
      "$verify" "${ca[@]}" "$f/revoked/RIVuvodaVeder.exe"
check "a signer not on its revocation list verifies" 0 "$ok, signed by /CN=Listed Publisher\.$" \
      "Revocation lists read: $crl_base/root.crl\.$" -- \
      "$verify" "${ca[@]}" "$f/crl-listed/RIVuvodaVeder.exe"
check "an unreachable revocation list cannot tell, naming it" 2 \
      "${cannot}.*the revocation list at http://127.0.0.1:1/root.crl cannot be fetched" -- \
      "$verify" "${ca[@]}" "$f/crl-unreachable/RIVuvodaVeder.exe"
check "a silent revocation server cannot tell, within the time limit" 2 \
      "${cannot}.*http://127.0.0.1:$(cat silent.port)/root.crl did not come within 2 s" -- \
      env VERIFY_CRL_TIMEOUT=2 "$verify" "${ca[@]}" "$f/crl-silent/RIVuvodaVeder.exe"
check "--no-revocation-check skips the lists, and says so" 0 "Revocation was not checked \(--no-revocation-check\)" \
      "$ok, signed by /CN=Silent CRL\.$" -- \
      "$verify" --no-revocation-check "${ca[@]}" "$f/crl-silent/RIVuvodaVeder.exe"
check "VERIFY_OFFLINE=1 skips the lists, and says so" 0 "Revocation was not checked \(VERIFY_OFFLINE=1\)" \
      "$ok, signed by /CN=Unreachable CRL\.$" -- \
      env VERIFY_OFFLINE=1 "$verify" "${ca[@]}" "$f/crl-unreachable/RIVuvodaVeder.exe"
check "--signer with the signer's certificate verifies" 0 "$ok, signed by $publisher\.$" -- \
      "$verify" "${ca[@]}" --signer "$work/signer.pem" "$f/signed/RIVuvodaVeder.exe"
check "--signer with another certificate fails" 1 "${not_sound}.*not the one --signer names" -- \
      "$verify" "${ca[@]}" --signer "$work/revoked.pem" "$f/signed/RIVuvodaVeder.exe"
check "--signer with an unsigned release fails" 1 "last:NOT verified .*: its bytes are that build, but unsigned" -- \
      "$verify" --signer "$work/signer.pem" "$genuine"
check "an unsigned release verifies without --signer" 0 "$ok, unsigned\.$" -- "$verify" "$genuine"
# Other tools in BUILDINFO: the commit's own build root defines the build, so
# other bytes are not it (1); a commit without a lock is built with this
# machine's tools, which may simply differ from the release's (2).
check "other tools in BUILDINFO are named as the likely cause, yet the build root decides" 1 \
      "release: compiler: some other compiler 1.0" \
      "${not_build}it signs other bytes; the first difference is at .*; its BUILDINFO names other tools than the commit's own build root \(above\), the likely cause\.$" -- \
      "$verify" "${ca[@]}" "$f/other-tools/RIVuvodaVeder.exe"
check "other tools in BUILDINFO cannot tell for a commit built with this machine's tools" 2 \
      "release: compiler: some other compiler 1.0" \
      "last:Cannot tell whether .*RIVuvodaVeder.exe is the build of commit $unpinned: it signs other bytes; the first difference is at .*, and its BUILDINFO names other tools" -- \
      "$verify" "${ca[@]}" "$f/other-tools/RIVuvodaVeder.exe" "$unpinned"

echo "Input:"
check "a truncated file is not the build" 1 "${not_build}section [^ ]+ runs past the end of the file\.$" -- \
      "$verify" "$f/truncated/RIVuvodaVeder.exe"
check "a file that is not a PE image is not the build" 1 "${not_build}it is not a PE image\.$" -- \
      "$verify" "$f/not-pe.exe"
check "a malformed section table is named" 1 "${not_build}its section table runs past its headers\.$" -- \
      "$verify" "$f/section-count/RIVuvodaVeder.exe"
check "a malformed certificate table is named" 1 "${not_build}its certificate table has an entry of a wrong length\.$" -- \
      "$verify" "$f/cert-entry/RIVuvodaVeder.exe"
check "a file that cannot be read cannot tell" 2 "Cannot read" -- "$verify" "$f/no-such.exe"
check "-- ends the options, so a name may begin with -" 0 "last:-dash.exe is the build of commit $commit, signed by" -- \
      env -C "$f" "$verify" "${ca[@]}" -- -dash.exe
check "a name beginning with - is not taken for an option without --" 2 "usage:" -- \
      env -C "$f" "$verify" -dash.exe
check "a commit that does not exist is refused" 2 "no commit 0{40}" -- \
      "$verify" "$genuine" 0000000000000000000000000000000000000000
for bad in root.der root.p12 empty.pem; do
    check "--ca $bad, which holds no PEM certificate, is refused" 2 "$bad holds no PEM certificate" -- \
          "$verify" --ca "$work/$bad" "$f/signed/RIVuvodaVeder.exe"
done
check "--ca with its last certificate lacking a newline reads it" 0 "$ok, signed by $publisher\.$" -- \
      "$verify" --ca "$work/no-newline.pem" "$f/signed/RIVuvodaVeder.exe"
exit $failed
