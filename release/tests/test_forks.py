"""Forks of a CA, as a forger makes them from the CA's public certificate
alone: a certificate with its exact subject and public key, issued by a root
of the forger's own, that limits no extended key usage and names no
revocation list, with a key identifier that does not match, or long expired;
put into a signature's certificates or a time-stamp token's, when it is made
or afterwards (no signature covers those sets). The check judges the paths
that lead to a trusted root, each whole, so a fork neither passes what the
honest file fails nor fails what it passes, nor becomes the reason; the
search for paths is bounded. Also the look-alikes of a signer: two
certificates that its identifier names. Revocation is checked throughout,
its lists served on 127.0.0.1."""

import datetime
import re
import secrets
import shutil

import pytest
from asn1crypto import cms
from cryptography import x509

import forge
from conftest import PUBLISHER
from notice_release import pe, settings, verify
from notice_release.signature import policy, trust

NOW = datetime.datetime.now(datetime.timezone.utc)
KEY_ID, EXPIRED = "a key identifier that does not match", "expired years ago"
KINDS = [KEY_ID, EXPIRED]


class Forger:
    """The forger's side: a root of its own, the forks it makes of a CA, and
    the signed files they go into; and the honest CAs they are forks of, in
    the session's PKI (pki.py) beside the others."""

    def __init__(self, pki, fixtures):
        self.pki, self.fixtures, self.made = pki, fixtures, 0
        pki.cert("forger-root", "/CN=Forger Root", ca=True)
        # A CA that its root revokes, by a list it names; a CA that may sign
        # code; a code-signing leaf under each, whose file holds its CA too.
        pki.cert("revoked-ca", "/CN=Revoked CA", issuer="root", ca=True,
                 crl=pki.files + "/root-cas.crl")
        pki.crl("root", pki.path("root-cas.crl"), revoke=["revoked-ca"])
        pki.cert("code-ca", "/CN=Code CA", issuer="root", ca=True)
        for leaf, ca, subject in [("under-revoked-ca", "revoked-ca", "/CN=Under a Revoked CA"),
                                  ("under-code-ca", "code-ca", "/CN=Under a Code CA")]:
            pki.cert(leaf, subject, issuer=ca, eku=["codeSigning"])
            self.write_chain(leaf, [pki.certificate(leaf), pki.certificate(ca)])
            fixtures.recipes[leaf] = lambda leaf=leaf: fixtures.sign(leaf, "-h", "sha256")

    def write_chain(self, name, certificates):
        with open(self.pki.path(name + ".pem"), "wb") as f:
            f.write(b"".join(c.public_bytes(forge.Encoding.PEM) for c in certificates))

    def forks(self, of, kind, count=1, issuer="forger-root"):
        """count forks of the PKI's certificate of, of kind (KINDS), each
        issued by issuer, then issuer: cryptography certificates."""
        made = []
        for _ in range(count):
            self.made += 1
            name = "fork-%d" % self.made
            if kind == KEY_ID:
                self.pki.fork(name, of, issuer, key_identifier=secrets.token_bytes(20))
            else:
                self.pki.fork(name, of, issuer, start=NOW - datetime.timedelta(days=6 * 365),
                              end=NOW - datetime.timedelta(days=5 * 365))
            made.append(self.pki.certificate(name))
        return made + [self.pki.certificate(issuer)]

    def signed_with(self, leaf, ca, forks):
        """The reference build signed by leaf's key, as the key's holder
        signs it to win: the forks before its CA in the certificates it
        gives osslsigncode."""
        self.made += 1
        alias = "signer-%d" % self.made
        shutil.copy(self.pki.path(leaf + ".key"), self.pki.path(alias + ".key"))
        self.write_chain(alias, [self.pki.certificate(leaf)] + forks + [self.pki.certificate(ca)])
        self.fixtures.recipes[alias] = lambda: self.fixtures.sign(alias, "-h", "sha256")
        return read(self.fixtures.path(alias))


@pytest.fixture(scope="module")
def forger(pki, fixtures):
    return Forger(pki, fixtures)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(data, pki, ca="root.pem"):
    """The verdict on the image data, revocation checked, and its lines."""
    lines = []
    options = policy.options(ca and pki.path(ca), None, False, settings.read({}))
    return policy.check_image(pe.Image(data), options, report=lines.append), lines


def stamped_by(data, pki, authority, chain):
    """The signed image data with its time stamp made anew by authority (a
    PKI name), the token carrying chain (cryptography certificates)."""
    return forge.attached(data, forge.with_token(forge.signature(data), lambda value: forge.token(
        value, pki.certificate(authority), pki.key(authority), chain)))


def added(data, path, certificates):
    """The image data with certificates put first into the set at path of
    its signature, after it was signed, with no key."""
    return forge.attached(data, forge.with_certificates(forge.signature(data), path, certificates))


# The three rules that a fork once let a file pass: for each, the honest
# file, the forged one (made with the forks, or the forks added afterwards),
# and the honest file's reason, which the forged one must keep.
def eku_of_the_signers_ca(forger, fixtures, pki, way, kind):
    forks = forger.forks("server-ca", kind)
    honest = read(fixtures.path("under-server-ca"))
    forged = forger.signed_with("under-server-ca", "server-ca", forks) if way == "made" \
        else added(honest, forge.CERTIFICATES, forks)
    return honest, forged, re.escape(
        "primary signature by /CN=Under a Server CA: its signer's chain is not for code signing:"
        " /CN=Server-only CA limits its extended key usage to serverAuth, without codeSigning")


def revoked_ca(forger, fixtures, pki, way, kind):
    forks = forger.forks("revoked-ca", kind)
    honest = read(fixtures.path("under-revoked-ca"))
    forged = forger.signed_with("under-revoked-ca", "revoked-ca", forks) if way == "made" \
        else added(honest, forge.CERTIFICATES, forks)
    return honest, forged, (
        r"primary signature by /CN=Under a Revoked CA: the certificate of /CN=Revoked CA was"
        r" revoked on [0-9-]+ [0-9:]+ UTC \(%s\)" % re.escape(pki.files + "/root-cas.crl"))


def eku_of_the_time_stamps_ca(forger, fixtures, pki, way, kind):
    forks = forger.forks("server-ca", kind)
    data, ca = read(fixtures.path("stamped")), pki.certificate("server-ca")
    honest = stamped_by(data, pki, "tsa-under-server-ca", [ca])
    forged = stamped_by(data, pki, "tsa-under-server-ca", forks + [ca]) if way == "made" \
        else added(honest, forge.TOKEN_CERTIFICATES, forks)
    return honest, forged, re.escape(
        "primary signature by %s: its time stamp's authority's chain is not for time stamping:"
        " /CN=Server-only CA limits its extended key usage to serverAuth, without timeStamping"
        % PUBLISHER)


RULES = [
    pytest.param(eku_of_the_signers_ca, id="the signer's CA limited to serverAuth"),
    pytest.param(revoked_ca, id="the signer's CA revoked by its root"),
    pytest.param(eku_of_the_time_stamps_ca,
                 id="the time-stamp authority's CA limited to serverAuth"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("way", [pytest.param("made", id="signed with the forks"),
                                 pytest.param("added", id="forks added afterwards, no key")])
@pytest.mark.parametrize("rule", RULES)
def test_a_fork_does_not_pass_what_the_honest_file_fails(forger, fixtures, pki, rule, way, kind):
    honest, forged, reason = rule(forger, fixtures, pki, way, kind)
    verdict, lines = check(honest, pki)
    assert verdict.status == 1 and re.fullmatch(reason, verdict.reason), lines
    verdict, lines = check(forged, pki)
    assert verdict.status == 1 and re.fullmatch(reason, verdict.reason), lines
    assert "Forger" not in "\n".join(lines), lines


def test_tools_verify_refuses_the_forged_file(forger, fixtures, pki, reference, capsys):
    """tools/verify's verdict, which tools/release's gate is too, on the
    build with a forged signature: not sound (1)."""
    _, forged, _ = revoked_ca(forger, fixtures, pki, "added", KEY_ID)
    options = policy.options(pki.path("root.pem"), None, False, settings.read({}))
    status = verify.judge("forged.exe", "forged.exe", pe.Image(forged), "0" * 40, reference,
                          options, False)
    last = capsys.readouterr().out.splitlines()[-1]
    assert status == 1 and "the signature is not sound" in last and "/CN=Revoked CA was revoked" \
        in last, last


# What else is judged along the path that reaches a trusted root: a CA of
# the signer's with a fault, made by its root, whose words the honest file
# and one with a fork of that CA added (a fork without the fault) share:
# (the CA's name, its fault as pki.cert's options, whether another CA
# stands below it, what the reason names).
YESTERDAY = NOW - datetime.timedelta(days=1)
UNKNOWN = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), b"\x05\x00")
PATH_FAULTS = [
    pytest.param("expired-ca", {"start": NOW - datetime.timedelta(days=3), "end": YESTERDAY},
                 False, r"its signer's chain does not hold at {when}: /CN=Faulty CA is not valid"
                 r" then \(it expired on %s\)" % YESTERDAY.strftime("%Y-%m-%d %H:%M:%S UTC"),
                 id="a CA that expired"),
    pytest.param("not-a-ca", {"ca": False, "key_usage": ["keyCertSign", "cRLSign"]}, False,
                 r"its signer's chain does not hold at {when}: /CN=Faulty CA is not a CA \(its"
                 r" basic constraints do not say so\)", id="a CA that is not one"),
    pytest.param("no-cert-sign-ca", {"key_usage": ["digitalSignature"]}, False,
                 r"its signer's chain does not hold at {when}: /CN=Faulty CA may not sign"
                 r" certificates \(its key usage does not allow keyCertSign\)",
                 id="a CA whose key usage does not allow signing certificates"),
    pytest.param("path-length-ca", {"path_length": 0}, True,
                 r"its signer's chain does not hold at {when}: /CN=Faulty CA allows 0 CAs below"
                 r" it, and the path has 1", id="a CA below a path length of 0"),
    pytest.param("unknown-extension-ca", {"extensions": [(UNKNOWN, True)]}, False,
                 r"its signer's chain to the trusted root /CN=Throw-away root \(SHA-256"
                 r" [0-9a-f]{{64}}\) is refused by openssl verify at {when}",
                 id="a CA with a critical extension no verifier knows"),
]


def faulty_chain(forger, fixtures, pki, name, fault, below):
    """The reference build signed by a leaf under the CA name that root
    makes with fault (and, when below, a CA under it that issues the
    leaf), once."""
    leaf = name + "-leaf"
    if leaf not in fixtures.recipes:
        pki.cert(name, "/CN=Faulty CA", issuer="root", **dict({"ca": True}, **fault))
        chain = [pki.certificate(name)]
        if below:
            pki.cert(name + "-below", "/CN=CA Below", issuer=name, ca=True)
            chain.insert(0, pki.certificate(name + "-below"))
        pki.cert(leaf, "/CN=Under a Faulty CA", issuer=name + "-below" if below else name,
                 eku=["codeSigning"])
        forger.write_chain(leaf, [pki.certificate(leaf)] + chain)
        fixtures.recipes[leaf] = lambda: fixtures.sign(leaf, "-h", "sha256")
    return read(fixtures.path(leaf))


@pytest.mark.parametrize("forked", [False, True], ids=["the honest file", "a fork of the CA added"])
@pytest.mark.parametrize("name, fault, below, reason", PATH_FAULTS)
def test_each_check_along_the_path_names_its_fault(forger, fixtures, pki, name, fault, below,
                                                   reason, forked):
    data = faulty_chain(forger, fixtures, pki, name, fault, below)
    if forked:
        data = added(data, forge.CERTIFICATES, forger.forks(name, KEY_ID))
    verdict, lines = check(data, pki)
    assert verdict.status == 1, lines
    assert re.fullmatch("primary signature by /CN=Under a Faulty CA: " + reason.format(
        when=r"[0-9-]+ [0-9:]+ UTC"), verdict.reason), lines


# A good signature with forks beside its path: still sound.
def fork_of_its_ca(forger, fixtures, pki, kind):
    return added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES,
                 forger.forks("code-ca", kind))


def fork_of_its_root(forger, fixtures, pki, kind):
    # The signature carries its root, then a fork of it.
    root = pki.certificate("root")
    return added(read(fixtures.path("stamped")), forge.CERTIFICATES,
                 forger.forks("root", kind) + [root])


def fork_in_the_token(forger, fixtures, pki, kind):
    stamped = stamped_by(read(fixtures.path("stamped")), pki, "tsa", [pki.certificate("root")])
    return added(stamped, forge.TOKEN_CERTIFICATES, forger.forks("root", kind))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make", [
    pytest.param(fork_of_its_ca, id="a fork of its signer's CA"),
    pytest.param(fork_of_its_root, id="a fork of its root"),
    pytest.param(fork_in_the_token, id="a fork of the root in its time stamp's token"),
])
def test_a_harmless_fork_leaves_a_good_signature_sound(forger, fixtures, pki, make, kind):
    verdict, lines = check(make(forger, fixtures, pki, kind), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines
    assert lines[0].endswith(": sound."), lines


def test_where_the_paths_end_names_each_end(forger, fixtures, pki):
    """With no trusted root, the words name where each path found ends: the
    forger's root and the CA whose root the signature does not carry."""
    data = added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES,
                 forger.forks("code-ca", KEY_ID))
    verdict, lines = check(data, pki, ca=None)
    assert verdict.status == 1, lines
    assert re.fullmatch(
        r"primary signature by /CN=Under a Code CA: its signer's certificate does not lead to a"
        r" trusted root, or is not valid, at [0-9-]+ [0-9:]+ UTC; its chain ends at the root"
        r" /CN=Forger Root \(SHA-256 [0-9a-f]{64}\), which is not trusted here: give it with --ca"
        r" if it is the one you trust; another ends at /CN=Code CA \(SHA-256 [0-9a-f]{64}\),"
        r" issued by /CN=Throw-away root \(key identifier [0-9a-f]+\), which the signature does"
        r" not carry and which is not trusted here: give that root with --ca if it is the one you"
        r" trust", verdict.reason), lines


def test_where_a_loop_ends_is_named_as_one(forger, fixtures, pki):
    """A fork under two CAs of the forger's that sign each other: the path
    ends where each issuer is already on it, and is named so."""
    pki.cert("loop-x", "/CN=Loop X", ca=True)
    pki.cert("loop-y", "/CN=Loop Y", issuer="loop-x", ca=True)
    # Loop X again, of its own key, issued by Loop Y; the first Loop X,
    # self-signed, is not carried.
    pki.cert("loop-x-again", "/CN=Loop X", issuer="loop-y", ca=True, key_of="loop-x")
    forks = forger.forks("code-ca", KEY_ID, issuer="loop-x-again")
    verdict, lines = check(added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES,
                                 forks + [pki.certificate("loop-y")]), pki, ca=None)
    assert verdict.status == 1, lines
    assert re.search(r"; its chain ends at /CN=Loop Y \(SHA-256 [0-9a-f]{64}\), whose issuers"
                     r" are on the path before it; another ends at /CN=Code CA",
                     verdict.reason), lines


def test_where_many_paths_end_names_a_few(forger, fixtures, pki):
    """Forks under roots of their own, more than the words name: the first
    ends found are named, and how many more there are."""
    forks = []
    for index in range(5):
        pki.cert("forger-root-%d" % index, "/CN=Forger Root %d" % index, ca=True)
        forks += forger.forks("code-ca", KEY_ID, issuer="forger-root-%d" % index)
    verdict, lines = check(added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES, forks),
                           pki, ca=None)
    assert verdict.status == 1, lines
    assert verdict.reason.count(" ends at ") == trust.ENDS_NAMED, lines
    assert verdict.reason.endswith("; %d more paths end elsewhere" % (6 - trust.ENDS_NAMED)), lines


def forks_of_code_ca(forger, count):
    # A mix of both kinds, the expired first.
    return (forger.forks("code-ca", EXPIRED, count // 2)[:-1]
            + forger.forks("code-ca", KEY_ID, count - count // 2))


BOUND = "has more paths to a root than a check tries (%d)" % trust.MAX_TRIES
# Each fork is tried as the issuer of the certificate below it, and its
# root as the fork's: this many forks pass the bound.
PAST_THE_BOUND = trust.MAX_TRIES // 2 + 1


@pytest.mark.parametrize("count, where, reason", [
    pytest.param(24, "signature", None, id="dozens of forks of its CA: sound"),
    pytest.param(24, "token", None, id="dozens of forks of its time stamp's root: sound"),
    pytest.param(PAST_THE_BOUND, "signature", "its signer's certificate " + BOUND,
                 id="forks past the bound: refused, naming it"),
    pytest.param(PAST_THE_BOUND, "token", "its time stamp's authority /CN=Throw-away"
                 " Time-Stamp Server " + BOUND, id="forks past the bound in the token"),
])
def test_the_search_for_paths_is_bounded(forger, fixtures, pki, count, where, reason):
    if where == "signature":
        data = added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES,
                     forks_of_code_ca(forger, count))
    else:
        stamped = stamped_by(read(fixtures.path("stamped")), pki, "tsa", [pki.certificate("root")])
        data = added(stamped, forge.TOKEN_CERTIFICATES, forger.forks("root", KEY_ID, count))
    verdict, lines = check(data, pki)
    if reason is None:
        assert (verdict.status, verdict.reason) == (0, None), lines
    else:
        assert verdict.status == 1 and verdict.reason.endswith(reason), lines


def test_a_path_deeper_than_the_bound_is_refused(forger, fixtures, pki):
    """A fork of the CA under a line of the forger's CAs longer than any
    path a check follows."""
    above = "forger-root"
    for level in range(trust.MAX_DEPTH):
        forger.pki.cert("forger-ca-%d" % level, "/CN=Forger CA %d" % level, issuer=above, ca=True)
        above = "forger-ca-%d" % level
    line = [pki.certificate("forger-ca-%d" % level) for level in range(trust.MAX_DEPTH)]
    data = added(read(fixtures.path("under-code-ca")), forge.CERTIFICATES,
                 forger.forks("code-ca", KEY_ID, issuer=above) + line[:-1]
                 + [pki.certificate("forger-root")])
    verdict, lines = check(data, pki)
    assert verdict.status == 1 and verdict.reason.endswith(
        "its signer's certificate has a path to a root longer than a check follows (%d"
        " certificates)" % trust.MAX_DEPTH), lines


# Look-alikes: a certificate that names the same issuer and serial number,
# or the same key identifier, as the signer's (or the time-stamp
# authority's), with other usages, signed by the forger. The one that
# checks the signature value would be the one whose usages are read; the
# signature names two, so it is refused, whichever comes first.
def twin_of_a_signer(forger, fixtures, pki, first):
    pki.twin("twin-server-eku", "server-eku", "forger-root", eku=["codeSigning"])
    return added_at(read(fixtures.path("server-eku")), forge.CERTIFICATES,
                    pki.certificate("twin-server-eku"), first)


def by_key_identifier(data, pki):
    """The signed image data with its signer named by its key identifier
    (a SignerInfo of version 3), which no signature covers."""
    blob = forge.signature(data)
    signer = cms.SignerInfo.load(forge.part(blob, forge.SIGNER_INFO))
    certificate = next(c.chosen for c in cms.ContentInfo.load(blob)["content"]["certificates"]
                       if c.chosen.serial_number == signer["sid"].chosen["serial_number"].native)
    blob = forge.replace(blob, forge.SIGNER_INFO + [1], cms.SignerIdentifier(
        {"subject_key_identifier": certificate.key_identifier}).dump())
    return forge.attached(data, forge.edit(blob, forge.SIGNER_INFO + [0], lambda _: b"\3"))


def twin_of_a_signer_by_key_identifier(forger, fixtures, pki, first):
    pki.twin("twin-signer", "signer", "forger-root")
    data = by_key_identifier(read(fixtures.path("signed")), pki)
    if first is None:
        return data
    return added_at(data, forge.CERTIFICATES, pki.certificate("twin-signer"), first)


def twin_of_the_authority(forger, fixtures, pki, first):
    pki.twin("twin-tsa", "tsa", "forger-root")
    stamped = stamped_by(read(fixtures.path("stamped")), pki, "tsa", [])
    return added_at(stamped, forge.TOKEN_CERTIFICATES, pki.certificate("twin-tsa"), first)


def added_at(data, path, certificate, first):
    return forge.attached(data, forge.with_certificates(forge.signature(data), path,
                                                        [certificate], first))


TWO = "2 certificates that its signer's identifier names (by %s), not one"


@pytest.mark.parametrize("first", [True, False], ids=["the look-alike first", "it last"])
@pytest.mark.parametrize("make, reason", [
    pytest.param(twin_of_a_signer, "primary signature: it carries " + TWO
                 % "issuer and serial number", id="a signer's issuer and serial number"),
    pytest.param(twin_of_a_signer_by_key_identifier, "primary signature: it carries " + TWO
                 % "subject key identifier", id="a signer's key identifier"),
    pytest.param(twin_of_the_authority, "primary signature by %s: its time stamp carries %s"
                 % (PUBLISHER, TWO % "issuer and serial number"),
                 id="a time-stamp authority's issuer and serial number"),
])
def test_a_look_alike_of_the_signer_is_refused(forger, fixtures, pki, make, reason, first):
    verdict, lines = check(make(forger, fixtures, pki, first), pki)
    assert (verdict.status, verdict.reason) == (1, reason), lines


def test_a_signer_named_by_its_key_identifier_alone_is_sound(forger, fixtures, pki):
    verdict, lines = check(twin_of_a_signer_by_key_identifier(forger, fixtures, pki, None), pki)
    assert (verdict.status, verdict.reason) == (0, None), lines
