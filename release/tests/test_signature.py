"""The signature check (notice_release.signature) below verify: the verdict
and its precedence, damage that only a hand-made signature shows, what a
signature says of itself, and a programming error's status.

Signatures and time-stamp tokens forged by hand (forge.py), each wrong in
one way, have a table of their own here."""

import datetime
import hashlib
import os
import re
import struct
import subprocess
import sys

import pytest
from asn1crypto import algos, cms, core, x509
from asn1crypto import parser as der
from cryptography import x509 as cx509
from cryptography.hazmat.primitives.serialization import Encoding

import forge
from conftest import DESCRIPTION, PUBLISHER, ROOT
from notice_release import cli, pe, settings
from notice_release.errors import CannotTell, Unsound
from notice_release.signature import __main__ as command
from notice_release.signature import policy, rules, structures
from notice_release.signature.der import whole
from notice_release.signature.parse import signs_itself


def read(path):
    with open(path, "rb") as f:
        return f.read()


SIGNED_FIELDS = ("version", "digest_algorithms", "encap_content_info", "certificates")
SIGNER_FIELDS = ("version", "sid", "digest_algorithm", "signed_attrs", "signature_algorithm",
                 "signature", "unsigned_attrs")


def resigned(fixture_path, change):
    """The image at fixture_path with its signature changed by
    change(fields, signers): the SignedData's fields and each SignerInfo's,
    by name. The signature is made anew of the parts as they were read, so
    only what change sets is encoded again."""
    image = pe.Image(read(fixture_path))
    signed = cms.ContentInfo.load(image.signature())["content"]

    def present(value, names):
        return {name: value[name] for name in names if not isinstance(value[name], core.Void)}
    fields = present(signed, SIGNED_FIELDS)
    signers = [present(signer, SIGNER_FIELDS) for signer in signed["signer_infos"]]
    change(fields, signers)
    fields["signer_infos"] = cms.SignerInfos([cms.SignerInfo(signer) for signer in signers])
    signature = cms.ContentInfo({"content_type": "signed_data",
                                 "content": cms.SignedData(fields)}).dump()
    signature += bytes(-len(signature) % 8)
    unsigned = image.data[:image.certificate_offset]
    unsigned = (unsigned[:image.certificate_entry] + bytes(8)
                + unsigned[image.certificate_entry + 8:])
    return pe.Image(pe.with_certificate_table(
        unsigned, struct.pack("<IHH", 8 + len(signature), 0x200, 2) + signature))


def check(image, pki):
    lines = []
    options = policy.options(pki.path("root.pem"), None, True, settings.read({}))
    verdict = policy.check_image(image, options, report=lines.append)
    return verdict, lines


def flip_signature(fields, signers):
    value = bytearray(signers[0]["signature"].native)
    value[-1] ^= 1
    signers[0]["signature"] = bytes(value)


def one_more_signer(fields, signers):
    signers.append(dict(signers[0]))


def drop_certificates(fields, signers):
    del fields["certificates"]


def another_stamp(stamped):
    """Puts the time stamp of the stamped fixture on this signature."""
    other = cms.ContentInfo.load(pe.Image(read(stamped)).signature())

    def change(fields, signers):
        signers[0]["unsigned_attrs"] = other["content"]["signer_infos"][0]["unsigned_attrs"]
    return change


def two_stamps(fields, signers):
    stamp = signers[0]["unsigned_attrs"][0]
    signers[0]["unsigned_attrs"] = cms.CMSAttributes([stamp, stamp])


DAMAGE = [
    pytest.param("signed", flip_signature, "its signature does not check with its signer's key",
                 id="a signature value changed"),
    pytest.param("signed", one_more_signer, "it has 2 signers, not one", id="two signers"),
    pytest.param("signed", drop_certificates, "it does not carry its signer's certificate",
                 id="no certificates"),
    pytest.param("crl-listed", "another stamp", "its time stamp is for another signature",
                 id="another signature's time stamp"),
    pytest.param("stamped", two_stamps, "it carries 2 time stamps, not one", id="two time stamps"),
]


def appended(path):
    """Puts an element that no field reads at the end of the part at path."""
    return lambda blob, pki: forge.edit(blob, path, lambda contents: contents + forge.EXTRA)


def stamped_by(authority, chain=(), **options):
    """Replaces the time stamp by a token of authority's (a PKI name), with
    the certificates of chain, made by forge.token with options."""
    def make(blob, pki):
        return forge.with_token(blob, lambda value: forge.token(
            value, pki.certificate(authority), pki.key(authority),
            [pki.certificate(name) for name in chain], **options))
    return make


def twice(attribute):
    """Gives the signature the authenticated attribute of that type twice,
    both the same, and signs it anew."""
    def make(blob, pki):
        def change(attributes):
            return attributes + [a.copy() for a in attributes if a["type"].dotted == attribute]
        return forge.resigned(blob, pki.key("signer"), change)
    return make


def two_gib(path):
    """Makes the length field of the element at path say 2 GiB, its
    contents as they were (the lengths around it made anew)."""
    def make(blob, pki):
        start, end = forge.span(blob, path)
        return forge.replace(blob, path, blob[start:start + 1] + b"\x84\x80\x00\x00\x00"
                             + der.parse(blob[start:end])[4])
    return make


def replaced(path, encoding):
    return lambda blob, pki: forge.replace(blob, path, encoding)


NOT_DER = "its signature is not in DER, or holds bytes that no field reads"
STAMP_NOT_DER = "its time stamp is not in DER, or holds bytes that no field reads"
FUTURE = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=500)
SHA256_WITH_PARAMETERS = algos.DigestAlgorithm.load(
    der.emit(0, 1, 16, core.ObjectIdentifier("2.16.840.1.101.3.4.2.1").dump()
             + core.OctetString(b"hidden").dump()))

# Signatures forged by hand from a fixture's, each wrong in one way:
# (fixture, forge(signature DER, pki) -> DER, the reason: the text, or a
# regular expression).
FORGED = [
    pytest.param("stamped", appended(forge.SIGNER_INFO),
                 NOT_DER + " (an element after the last field of its SignerInfo)",
                 id="an element after a SignerInfo's last field"),
    pytest.param("stamped", appended(forge.SIGNED_DATA),
                 NOT_DER + " (an element after the last field of its SignedData)",
                 id="an element after SignedData's signer set"),
    pytest.param("stamped", appended([]),
                 NOT_DER + " (an element after the last field of its ContentInfo)",
                 id="an element after SignedData in ContentInfo"),
    pytest.param("stamped", appended([1]), NOT_DER + " (its SignedData is not in DER)",
                 id="an element after SignedData inside its explicit tag"),
    pytest.param("signed", appended(forge.SIGNED_DATA + [3, 0, 0]),
                 NOT_DER + " (an element after the last field of its TbsCertificate)",
                 id="an element inside a certificate"),
    pytest.param("stamped", appended(forge.TOKEN + [1, 0, 2, 1, 0, 0]),
                 STAMP_NOT_DER + " (an element after the last field of its TSTInfo)",
                 id="an element inside the time-stamp information"),
    pytest.param("stamped", appended(forge.TOKEN + [1, 0, 4, 0]),
                 STAMP_NOT_DER + " (an element after the last field of its SignerInfo)",
                 id="an element after the token's SignerInfo"),
    pytest.param("stamped", lambda blob, pki: forge.edit(
        blob, forge.SIGNED_DATA + [0], lambda contents: b"\0" + contents),
        NOT_DER + " (its CMSVersion is not in DER)", id="a version with a leading zero byte"),
    # The versions, which no signature covers, each changed to another.
    # asn1crypto reads a SignedData of another version than 1 as CMS's, not
    # Authenticode's, whose content it then cannot read.
    pytest.param("stamped", lambda blob, pki: forge.edit(
        blob, forge.SIGNED_DATA + [0], lambda contents: b"\3"),
        re.compile(re.escape(NOT_DER) + r" \(a part of it cannot be read: .*\)"),
        id="a SignedData of another version"),
    pytest.param("stamped", lambda blob, pki: forge.edit(
        blob, forge.SIGNER_INFO + [0], lambda contents: b"\3"),
        "its SignerInfo is version v3, not v1, as it names its signer by issuer and serial number",
        id="a SignerInfo of the version for a key identifier"),
    pytest.param("stamped", lambda blob, pki: forge.edit(
        blob, forge.TOKEN + [1, 0, 4, 0, 0], lambda contents: b"\3"),
        "its time stamp's SignerInfo is version v3, not v1, as it names its signer by issuer and"
        " serial number", id="the token's SignerInfo of another version"),
    pytest.param("stamped", lambda blob, pki: forge.edit(
        blob, forge.TOKEN + [1, 0, 0], lambda contents: b"\4"),
        "its time stamp's SignedData is version v4, not v3", id="the token's SignedData of another version"),
    pytest.param("signed", replaced(forge.SIGNER_INFO + [4], algos.SignedDigestAlgorithm(
        {"algorithm": "sha256_ecdsa"}).dump()),
        "its signature algorithm names sha256_ecdsa, which does not fit its RSA key",
        id="ECDSA named over an RSA signature"),
    pytest.param("signed", replaced(forge.SIGNER_INFO + [2], SHA256_WITH_PARAMETERS.dump()),
                 "primary signature: it cannot be parsed as a signature",
                 id="a digest algorithm identifier with parameters"),
    pytest.param("stamped", stamped_by("tsa-long", gen_time=FUTURE),
                 re.compile(r"its time stamp is dated %s, after now \(.*\) by more than a clock"
                            r" may be off \(5 minutes\)" % FUTURE.strftime("%Y-%m-%d %H:%M:%S UTC")),
                 id="a time stamp from the future"),
    pytest.param("stamped", stamped_by("tsa", gen_time=der.emit(0, 0, 24, b"00000101000000Z")),
                 re.compile(r"its time stamp is dated 0000-01-01 00:00:00.*, before 1990"),
                 id="a time stamp from year 0"),
    pytest.param("stamped", stamped_by("signer"),
                 "its time stamp's authority %s is not for time stamping (it has no timeStamping"
                 " extended key usage)" % PUBLISHER, id="a time stamp by a code-signing certificate"),
    pytest.param("stamped", stamped_by("tsa-not-critical"),
                 "its time stamp's authority /CN=Non-critical Time-Stamp Server is not for time"
                 " stamping (its extended key usage is not marked critical, as RFC 3161 requires)",
                 id="a time-stamping usage that is not critical"),
    pytest.param("stamped", stamped_by("tsa-under-server-ca", chain=["server-ca"]),
                 "its time stamp's authority's chain is not for time stamping: /CN=Server-only CA"
                 " limits its extended key usage to serverAuth, without timeStamping",
                 id="a time-stamp authority under a serverAuth CA"),
    # asn1crypto reads SHA-256's parameters as NULL, so other ones are unreadable.
    pytest.param("stamped", stamped_by("tsa", digest_algorithm=SHA256_WITH_PARAMETERS),
                 STAMP_NOT_DER + " (a part of it cannot be read: Error parsing asn1crypto.core.Null - tag"
                 " should have been 5, but 4 was found)", id="a token's digest algorithm identifier with parameters"),
    pytest.param("stamped", stamped_by("tsa", tst_info=lambda info: forge.replace(
        info, [2, 0], SHA256_WITH_PARAMETERS.dump())),
        STAMP_NOT_DER + " (a part of it cannot be read: Error parsing asn1crypto.core.Null - tag"
                 " should have been 5, but 4 was found)", id="an imprint's algorithm identifier with parameters"),
    pytest.param("stamped", stamped_by("tsa", digest_algorithm=algos.DigestAlgorithm(
        {"algorithm": "sha256", "parameters": core.Null()}), signature_algorithm=algos.
        SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"})),
        "its time stamp's signature algorithm names sha256_ecdsa, which does not fit its RSA key",
        id="a token naming ECDSA over an RSA signature"),
    pytest.param("signed", replaced(forge.SIGNED_DATA + [2, 0], core.ObjectIdentifier(
        "1.2.840.113549.1.7.1").dump()), "its content is not Authenticode's: it is data, not"
        " SpcIndirectDataContent", id="a content of id-data"),
    pytest.param("signed", two_gib(forge.SIGNER_INFO + [5]),
                 "primary signature: it is malformed: an element (its SignerInfo's signature) is"
                 " longer than the element that holds it",
                 id="a signature value whose length says 2 GiB"),
    pytest.param("signed", two_gib(forge.SIGNED_DATA + [2, 0]),
                 NOT_DER + " (an element (its ContentInfo's content type) is longer than the"
                 " element that holds it)",
                 id="a content type whose length says 2 GiB"),
    pytest.param("stamped", two_gib(forge.TOKEN + [1, 0, 4, 0, 5]),
                 STAMP_NOT_DER + " (an element (its SignerInfo's signature) is longer than the"
                 " element that holds it)", id="a token's signature value whose length says 2 GiB"),
] + [
    pytest.param("signed", twice(oid), "its authenticated attribute %s appears twice, which"
                 " RFC 5652 allows once" % name, id="two %s attributes" % name)
    for oid, name in rules.SINGLE_ATTRIBUTES.items()
]


@pytest.mark.parametrize("fixture, make, reason", FORGED)
def test_forged_signatures(fixtures, pki, fixture, make, reason):
    data = read(fixtures.path(fixture))
    verdict, lines = check(pe.Image(forge.attached(data, make(forge.signature(data), pki))), pki)
    prefix = "" if str(reason).startswith("primary signature") else \
        "primary signature by %s: " % PUBLISHER
    assert verdict.status == 1, lines
    if isinstance(reason, str):
        assert verdict.reason == prefix + reason, lines
    else:
        assert verdict.reason.startswith(prefix) and reason.fullmatch(verdict.reason[len(prefix):]), lines
    assert lines[0].startswith("Primary signature") and "NOT sound: " in lines[0]


@pytest.mark.parametrize("make", [
    pytest.param(stamped_by("tsa"), id="a hand-made token (the forger's baseline)"),
    pytest.param(stamped_by("tsa", by_key_identifier=True),
                 id="an authority named by its subject key identifier"),
])
def test_hand_made_tokens_that_hold(fixtures, pki, make):
    data = read(fixtures.path("stamped"))
    verdict, lines = check(pe.Image(forge.attached(data, make(forge.signature(data), pki))), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines
    assert "time-stamped" in lines[0] and "by /CN=Throw-away Time-Stamp Server: sound." in lines[0]


def test_what_osslsigncode_makes_is_read_whole(fixtures, pki):
    """Each way a release is signed passes the form step (DER, each byte read),
    nested signatures and time stamps included."""
    for name in ("signed", "stamped", "trusted-then-stamped", "rogue-then-trusted", "sha1"):
        data = read(fixtures.path(name))
        whole(forge.signature(data), "its signature")


@pytest.mark.parametrize("order", [sorted, lambda parts: sorted(parts, reverse=True)],
                         ids=["certificates in DER's order", "certificates in another order"])
def test_the_certificates_may_come_in_any_order(fixtures, pki, order):
    """osslsigncode 2.5 writes the chain in the order it has it, not sorted
    as DER sorts a SET OF: the set's order means nothing, so either passes;
    each certificate must still be DER."""
    data = read(fixtures.path("stamped-extra"))
    blob = forge.edit(forge.signature(data), forge.SIGNED_DATA + [3],
                      lambda contents: b"".join(order(forge.elements(contents))))
    verdict, lines = check(pe.Image(forge.attached(data, blob)), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines


def test_a_certificate_signed_by_an_algorithm_without_a_digest_leads_nowhere(fixtures, pki):
    """A copy of the trusted root, of its very key but named signed by
    Ed25519 (an algorithm that takes no digest), added to the signature's
    certificates: it is on a path from the signer's certificate, as its key
    signs that, but no key of a release checks its own signature, so that
    path leads nowhere and the root's own holds. Not a programming error."""
    with open(pki.path("root.pem"), "rb") as f:
        root = cx509.load_pem_x509_certificate(f.read())
    copy = x509.Certificate.load(root.public_bytes(Encoding.DER))
    copy["signature_algorithm"] = algos.SignedDigestAlgorithm({"algorithm": "ed25519"})
    copy["tbs_certificate"]["signature"] = algos.SignedDigestAlgorithm({"algorithm": "ed25519"})
    forged = cx509.load_der_x509_certificate(copy.dump(force=True))
    assert forged.signature_hash_algorithm is None
    data = read(fixtures.path("signed"))
    blob = forge.with_certificates(forge.signature(data), forge.CERTIFICATES, [forged])
    verdict, lines = check(pe.Image(forge.attached(data, blob)), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines


@pytest.mark.parametrize("fixture, change, reason", DAMAGE)
def test_hand_made_damage(fixtures, pki, fixture, change, reason):
    if change == "another stamp":
        change = another_stamp(fixtures.path("stamped"))
    verdict, lines = check(resigned(fixtures.path(fixture), change), pki)
    assert verdict.status == 1
    assert verdict.reason.endswith(reason), verdict.reason
    assert lines[0].startswith("Primary signature") and "NOT sound: " + reason in lines[0]


def test_a_signature_that_is_not_one(reference, pki):
    blob = b"\x30\x03\x02\x01\x00"
    data = pe.with_certificate_table(read(reference.exe), struct.pack("<IHH", 8 + len(blob), 0x200, 2)
                                     + blob + bytes(-len(blob) % 8))
    verdict, lines = check(pe.Image(data), pki)
    assert (verdict.status, verdict.reason) == (1, "primary signature: it cannot be parsed as a"
                                                " signature")
    assert lines[0] == "Primary signature: NOT sound: it cannot be parsed as a signature."


def test_the_verdict():
    """The first that is not sound gives the reason, else the first that
    cannot be told."""
    verdict = policy.Verdict(signer=PUBLISHER)
    assert (verdict.status, verdict.summary()) == (0, "signed by " + PUBLISHER)
    verdict.add(CannotTell("list one"), "primary signature")
    verdict.add(CannotTell("list two"), "nested signature 1")
    assert (verdict.status, verdict.summary()) == (2, "primary signature: list one")
    verdict.add(Unsound("untrusted"), "nested signature 2")
    verdict.add(Unsound("revoked"), "nested signature 3")
    assert (verdict.status, verdict.summary()) == (1, "nested signature 2: untrusted")
    verdict.add(CannotTell("list three"))
    assert verdict.status == 1


@pytest.mark.parametrize("path, expected", [
    pytest.param("signed", True, id="a signed release signs itself"),
    pytest.param("other-tools", True, id="other bytes, signed, sign themselves"),
    pytest.param("other-tools on the build", False,
                 id="another file's signature on the build does not"),
    pytest.param("genuine", False, id="an unsigned file does not"),
    pytest.param("not-pe.exe", False, id="a file that is not PE does not"),
])
def test_signs_itself(fixtures, reference, path, expected):
    if path == "genuine":
        data = read(reference.exe)
    elif path == "other-tools on the build":
        table = pe.Image(read(fixtures.path("other-tools"))).certificate_table()
        data = pe.with_certificate_table(read(reference.exe), table)
    else:
        data = read(fixtures.path(path))
    assert signs_itself(data) is expected


def run_command(*arguments):
    return subprocess.run([sys.executable, "-m", "notice_release.signature", *arguments],
                          env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "release"),
                               VERIFY_OFFLINE="1"),
                          capture_output=True, text=True)


@pytest.mark.parametrize("fixture, digest", [
    pytest.param("signed", "SHA-256", id="SHA-256"),
    pytest.param("sha1", "SHA-1", id="SHA-1"),
])
def test_describe(fixtures, fixture, digest):
    done = run_command("describe", fixtures.path(fixture))
    assert (done.returncode, done.stdout) == (0, "digest: %s\ndescription: %s\nsigner: %s\n"
                                              % (digest, DESCRIPTION, PUBLISHER)), done


@pytest.mark.parametrize("path, status, message", [
    pytest.param("genuine", 1, "it is not signed", id="unsigned"),
    pytest.param("/no/such", 2, "cannot read /no/such", id="unreadable"),
])
def test_describe_refuses(reference, path, status, message):
    done = run_command("describe", reference.exe if path == "genuine" else path)
    assert (done.returncode, done.stdout) == (status, ""), done
    assert message in done.stderr, done


@pytest.mark.parametrize("arguments, status, last", [
    pytest.param(["--ca", "pki:root.pem", "fixture:signed"], 0, "signed by " + PUBLISHER,
                 id="sound"),
    pytest.param(["fixture:signed"], 1, "primary signature by %s: its signer's certificate does"
                 " not lead to a trusted root" % PUBLISHER, id="an unknown root"),
    pytest.param(["genuine"], 1, "it is not signed", id="unsigned"),
    pytest.param(["--ca", "pki:empty.pem", "fixture:signed"], 2, None, id="roots that are none"),
])
def test_check_command(fixtures, pki, reference, arguments, status, last):
    arguments = [fixtures.path(a[8:]) if a.startswith("fixture:") else
                 pki.path(a[4:]) if a.startswith("pki:") else
                 reference.exe if a == "genuine" else a for a in arguments]
    done = run_command("check", *arguments)
    assert done.returncode == status, done
    if last:
        assert done.stdout.splitlines()[-1].startswith(last), done


def test_a_programming_error_ends_with_its_traceback_and_2(fixtures, pki, monkeypatch, capsys):
    def broken(self):
        raise KeyError("a programming error")
    monkeypatch.setattr(policy.SignatureCheck, "pin", broken)
    with pytest.raises(SystemExit) as ended:
        cli.run(command.main, ["check", "--ca", pki.path("root.pem"), fixtures.path("signed")])
    out, err = capsys.readouterr()
    assert ended.value.code == 2
    assert "Traceback" in err and "KeyError: 'a programming error'" in err
    assert "sound" not in out and "signed by" not in out


# Real signatures: the certificate-table entries of Debian 12's signed EFI
# images, with a manifest line each (fixtures/debian/MANIFEST).
DEBIAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "debian")


def debian_signature(name):
    """(the signature's DER, the image's Authenticode SHA-256) of the manifest's line name."""
    with open(os.path.join(DEBIAN, "MANIFEST")) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    fields = next(fields for fields in lines if fields[0] == name)
    assert len(fields) == 7 and re.fullmatch("[0-9a-f]{64}", fields[4]), fields
    return read(os.path.join(DEBIAN, name + ".p7")), bytes.fromhex(fields[6])


class Signed:
    """Stands in for the image a real signature signs: its Authenticode
    SHA-256, as the manifest records it."""

    def __init__(self, digest):
        self.digest = digest

    def authenticode_digest(self, hasher):
        assert hasher.name == "sha256"
        return self.digest


UNTRUSTED = "does not lead to a trusted root"


@pytest.mark.parametrize("name, failing, last", [
    # Microsoft's UEFI CA and Time-Stamp Service: roots that Debian does not
    # ship, so both trust steps end there, and every other step passes.
    pytest.param("shimx64-uefi-ca-2011", {"time_stamp.chain_of_trust": UNTRUSTED,
                                          "chain_of_trust": UNTRUSTED}, "pin",
                 id="Microsoft's UEFI CA 2011, time-stamped"),
    pytest.param("shimx64-uefi-ca-2023", {"time_stamp.chain_of_trust": UNTRUSTED,
                                          "chain_of_trust": UNTRUSTED}, "pin",
                 id="Microsoft's UEFI CA 2023, time-stamped"),
    # Debian's signing service: its CA is not a root of the system either.
    pytest.param("grubx64", {"chain_of_trust": UNTRUSTED}, "pin", id="Debian's, of grub"),
    # It is DER, and signs another data type than a PE image's digest.
    pytest.param("fwupdx64", {"content": "what it signs is not a PE image's digest: its data is"
                              " of type 1.3.6.1.4.1.311.2.1.21, not SpcPeImageData"}, "content",
                 id="Debian's, of fwupd, of another data type"),
])
def test_real_signatures(name, failing, last):
    blob, digest = debian_signature(name)
    found = policy.outcomes(Signed(digest), blob, policy.options(None, None, True, settings.read({})))
    failed = {step: reason for step, reason in found if reason is not None}
    assert set(failed) == set(failing), found
    for step, words in failing.items():
        assert words in failed[step], found
    assert found[-1][0] == last, found
    if name.startswith("shim"):
        assert "time_stamp.binding" in dict(found), found


def test_a_time_stamp_attribute_certificate_is_read_as_written():
    """The Time-Stamp Service's token carries an attribute certificate under
    [1]: it is DER as written; the same made not DER is named."""
    blob, _ = debian_signature("shimx64-uefi-ca-2011")
    path = forge.TOKEN + [1, 0, 3, 2]
    assert forge.part(blob, path)[0] == 0xA1
    whole(blob, "its signature")

    def longer_length(encoded):
        # Its first element's length (two bytes, 0x82) written in three.
        inner = forge.elements(der.parse(encoded)[4])
        assert inner[0][1] == 0x82
        inner[0] = inner[0][:1] + b"\x83\x00" + inner[0][2:]
        return der.emit(2, 1, 1, b"".join(inner))
    start, end = forge.span(blob, path)
    changed = forge.replace(blob, path, longer_length(blob[start:end]))
    with pytest.raises(Unsound, match=re.escape(
            "a value of a type it has no structure for is not in DER (a length is not in its"
            " shortest form)")):
        whole(changed, "its signature")


@pytest.mark.parametrize("encoded, problem", [
    pytest.param("3006020100020101", None, id="a SEQUENCE of two INTEGERs"),
    pytest.param("a1053003020100", None, id="a context-specific constructed element"),
    pytest.param("3106020100020101", None, id="a sorted SET"),
    pytest.param("bf1f03020100", None, id="a high tag"),
    pytest.param("3106020101020100", "its SET is not sorted", id="an unsorted SET"),
    pytest.param("308003020100", "an element has an indefinite length", id="an indefinite length"),
    pytest.param("30810302 0100", "a length is not in its shortest form", id="a long length form"),
    pytest.param("bf0303020100", "a tag is not in its shortest form", id="a low tag in high form"),
    pytest.param("0202007f", "its INTEGER is not in its shortest form", id="an INTEGER's zero byte"),
    pytest.param("010101", "its BOOLEAN is not 00 or FF", id="a BOOLEAN of 01"),
    pytest.param("0501 00", "its NULL is not empty", id="a NULL with contents"),
    pytest.param("030201ff", "its BIT STRING has unused bits that are not zero, or too many",
                 id="unused bits set"),
    pytest.param("0603 2a8001", "its OBJECT IDENTIFIER is not in its shortest form",
                 id="an OID's padded arc"),
    pytest.param("2406 0401610401 62", "its OCTET STRING is constructed",
                 id="a constructed OCTET STRING"),
    pytest.param("170d 323630313031303030303030 30", "its UTCTime is not a UTC time as DER writes it",
                 id="a UTC time without its Z"),
    pytest.param("3003 020100 00", "a value of a type it has no structure for is not one DER"
                 " element", id="a byte after the element"),
    pytest.param("3084 80000000 020100", "an element is longer than the one that holds it",
                 id="a length of 2 GiB"),
    pytest.param("3004 1f1f0100", "it holds an element of universal tag 31",
                 id="a universal tag that DER has no type for"),
])
def test_schema_free_walk(encoded, problem):
    from notice_release.signature.der import Unread, walk
    data = bytes.fromhex(encoded.replace(" ", ""))
    if problem is None:
        walk(data)
    else:
        with pytest.raises(Unread) as raised:
            walk(data)
        assert problem in str(raised.value)


def ess(first="authority", more=(), version=2, issuer_serial=None):
    """A binding for forge.token: an ESS signing-certificate attribute
    (SigningCertificateV2, or the SHA-1 SigningCertificate of version 1)
    whose first identifier is of first ("authority", or the index of a
    certificate of the chain), with issuer_serial ("own", or "other" for
    another serial number), then one for each DER in more; or no attribute
    at all (version None)."""
    def binding(authority, chain):
        if version is None:
            return []
        digest = hashlib.sha256 if version == 2 else hashlib.sha1
        certificate = authority if first == "authority" else chain[first]
        identifier = {"cert_hash": digest(certificate.dump()).digest()}
        if issuer_serial:
            identifier["issuer_serial"] = {
                "issuer": [forge.x509.GeneralName({"directory_name": authority.issuer})],
                "serial_number": authority.serial_number + (issuer_serial == "other")}
        identifiers = [identifier] + [{"cert_hash": digest(other).digest()} for other in more]
        kind = "signing_certificate_v2" if version == 2 else "signing_certificate"
        return [{"type": kind, "values": [{"certs": identifiers}]}]
    return binding


NOT_BOUND = "its time stamp is not bound to its authority's certificate: "


@pytest.mark.parametrize("binding, reason", [
    pytest.param(ess(more=[b"an attribute certificate"]), None,
                 id="a second identifier, of a certificate outside the chain"),
    pytest.param(ess(issuer_serial="own"), None, id="the first with its issuer and serial number"),
    pytest.param(ess(version=1), None, id="SigningCertificate, by SHA-1"),
    pytest.param(ess(first=0, more=[b"x"]), NOT_BOUND + "the first identifier of its"
                 " signing_certificate_v2 attribute is not of its authority's certificate",
                 id="the first identifier of the authority's CA"),
    pytest.param(ess(issuer_serial="other"), NOT_BOUND + "the first identifier of its"
                 " signing_certificate_v2 attribute names another issuer or serial number than"
                 " its authority's", id="another serial number"),
    pytest.param(ess(version=None), NOT_BOUND + "it names no certificate of its authority (no ESS"
                 " signing-certificate attribute)", id="no ESS attribute"),
])
def test_time_stamp_binding(fixtures, pki, binding, reason):
    """The first ESS identifier names the authority's certificate (RFC 5035,
    RFC 5816); those after it need not be in its chain."""
    data = read(fixtures.path("stamped"))
    blob = stamped_by("tsa", chain=["root"], binding=binding)(forge.signature(data), pki)
    verdict, lines = check(pe.Image(forge.attached(data, blob)), pki)
    assert (verdict.status, verdict.reason) == ((0, None) if reason is None else (
        1, "primary signature by %s: %s" % (PUBLISHER, reason))), lines


def token_changed(path, change):
    """The time stamp with the contents of the element at path in its token
    changed after it was signed."""
    def make(blob, pki):
        return forge.replace(blob, forge.TOKEN, forge.edit(forge.part(blob, forge.TOKEN), path,
                                                           change))
    return make


def flip_last(contents):
    return contents[:-1] + bytes([contents[-1] ^ 1])


# The token's paths: [1, 0] its SignedData, whose [2, 1, 0] is the TSTInfo's
# OCTET STRING and [4, 0] the SignerInfo (its [5] the signature value).
@pytest.mark.parametrize("make, reason", [
    pytest.param(token_changed([1, 0, 2, 1, 0], lambda info: forge.edit(info, [3], flip_last)),
                 "its time stamp's message digest does not match its TSTInfo",
                 id="its serial number changed after signing"),
    pytest.param(token_changed([1, 0, 4, 0, 5], flip_last),
                 "its time stamp's signature does not check with its authority's key",
                 id="its signature value changed"),
])
def test_a_token_verified_as_a_signature(fixtures, pki, make, reason):
    data = read(fixtures.path("stamped"))
    verdict, lines = check(pe.Image(forge.attached(data, make(forge.signature(data), pki))), pki)
    assert (verdict.status, verdict.reason) == (
        1, "primary signature by %s: %s" % (PUBLISHER, reason)), lines


def as_signtool_signs(blob, pki):
    """The signature as signtool writes one: no signing-time attribute, its
    SpcSpOpusInfo kept (signtool always writes one), signed anew."""
    def change(attributes):
        kept = [a for a in attributes if a["type"].dotted != structures.SIGNING_TIME]
        assert any(a["type"].dotted == structures.SPC_SP_OPUS_INFO for a in kept)
        return kept
    return forge.resigned(blob, pki.key("signer"), change)


def legacy_countersigned(blob, pki, also_token=False):
    """The signature's unauthenticated attributes as signtool's /t writes
    them: one legacy countersignature by the time-stamp server's key (with
    the RFC 3161 token kept when also_token)."""
    def change(value, attributes):
        kept = [a for a in attributes if also_token]
        return kept + [{"type": "counter_signature", "values": [forge.countersignature(
            value, pki.certificate("tsa"), pki.key("tsa"))]}]
    return forge.with_unauthenticated(blob, change)


@pytest.mark.parametrize("make, stamp", [
    pytest.param(lambda blob, pki: stamped_by("tsa", binding=ess(issuer_serial="own"))(
        as_signtool_signs(blob, pki), pki), "time-stamped",
        id="/tr /td sha256: an RFC 3161 token"),
    pytest.param(lambda blob, pki: legacy_countersigned(as_signtool_signs(blob, pki), pki),
                 "no time stamp (it holds only while the signer's certificate is valid) but a"
                 " legacy countersignature, which is not taken as one", id="/t: a countersignature"),
    pytest.param(lambda blob, pki: legacy_countersigned(stamped_by("tsa")(
        as_signtool_signs(blob, pki), pki), pki, also_token=True), "time-stamped",
        id="both: the token is the time stamp"),
])
def test_what_signtool_writes(fixtures, pki, make, stamp):
    """A signature of signtool's shape, made by hand from what it is
    documented to write; a legacy countersignature is not a forgery, but not
    a time stamp either: the signature is judged as if it had none."""
    data = read(fixtures.path("stamped"))
    verdict, lines = check(pe.Image(forge.attached(data, make(forge.signature(data), pki))), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines
    assert stamp in lines[0] and lines[0].endswith(": sound."), lines


def test_an_expired_signer_is_not_saved_by_a_later_time_stamp(fixtures, pki):
    """The signer's certificate (the same key) expired before the time stamp's date."""
    ended = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    pki.cert("signer-expired", "/CN=Expired Publisher", issuer="root", key_of="signer",
             eku=["codeSigning"], start=ended - datetime.timedelta(days=2), end=ended)
    data = read(fixtures.path("stamped"))
    blob = forge.signature(data)
    signer = cms.SignerInfo.load(forge.part(blob, forge.SIGNER_INFO))
    certificates = forge.elements(der.parse(forge.part(blob, forge.SIGNED_DATA + [3]))[4])
    at = next(i for i, c in enumerate(certificates) if cms.CertificateChoices.load(c).chosen
              .serial_number == signer["sid"].chosen["serial_number"].native)
    made = pki.certificate("signer-expired")
    replacement = forge.x509.Certificate.load(made.public_bytes(forge.Encoding.DER))
    blob = forge.replace(blob, forge.SIGNED_DATA + [3, at], replacement.dump())
    blob = forge.replace(blob, forge.SIGNER_INFO + [1], cms.SignerIdentifier({
        "issuer_and_serial_number": {"issuer": replacement.issuer,
                                     "serial_number": replacement.serial_number}}).dump())
    verdict, lines = check(pe.Image(forge.attached(data, blob)), pki)
    assert verdict.status == 1, lines
    assert re.fullmatch(
        r"primary signature by /CN=Expired Publisher: its time stamp is dated [0-9-]+ [0-9:]+ UTC,"
        r" when its signer's certificate was not valid \(it expired on %s\): the time stamp does"
        r" not save it" % re.escape(ended.strftime("%Y-%m-%d %H:%M:%S UTC")), verdict.reason), lines
