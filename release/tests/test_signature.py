"""The signature check (notice_release.signature) below verify: the verdict
and its precedence, damage that only a hand-made signature shows, what a
signature says of itself, and a programming error's status."""

import datetime
import os
import re
import struct
import subprocess
import sys

import pytest
from asn1crypto import algos, cms, core
from asn1crypto import parser as der

import forge
from conftest import DESCRIPTION, PUBLISHER, ROOT
from notice_release import cli, pe
from notice_release.errors import CannotTell, Unsound
from notice_release.signature import __main__ as command
from notice_release.signature import policy, rules
from notice_release.signature.parse import signs_itself, whole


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
    verdict = policy.check_image(image, policy.options(pki.path("root.pem"), None, True),
                                 report=lines.append)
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
