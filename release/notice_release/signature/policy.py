"""What a release's signatures must be, as small checks in order, each of
which adds to one verdict.

The primary signature, and each nested one, must be exactly what its parser
reads (DER, each byte read by a field: parse.whole), and sign the file's own
Authenticode digest with SHA-256, its signer's key, by the algorithm it
names, and a certificate that may sign code (certificates.signer_problem)
and leads to a trusted root (the system's, and those given) along a path for
code signing (trust.usage_problem) at the time of its time stamp, or now
when it has none; a time stamp must be an RFC 3161 token for that very
signature (see timestamp). No certificate of either chain may be revoked, unless revocation
is not checked. With a pinned certificate, the primary signer's must be it.

A check that fails raises Unsound (the verdict becomes 1) or CannotTell (2);
check_signature is the one place where that becomes the signature's verdict.
Any other exception is a programming error and goes on to the caller."""

import datetime
import hashlib
import tempfile
from dataclasses import dataclass, field

from cryptography import x509 as cx509
from asn1crypto import parser as der
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from ..certificates import read_certificates, signer_problem, utc
from ..errors import ChainError, Unsound
from . import structures, timestamp
from .parse import Signature, once_only, read_bytes, readable, version_problem, whole
from .revocation import Revocation
from .revocation import settings as revocation_settings
from .trust import CODE_SIGNING, Trust, key_kind, system_roots, usage_problem, verify_signature


@dataclass
class Options:
    roots: list = field(default_factory=list)   # trusted roots besides the system's
    pinned: bytes = None        # the SHA-256 of the primary signer's certificate, when pinned
    revocation: bool = True     # whether revocation lists are fetched
    why_not: str = None         # why not, when not: the option or setting that says so
    crl_timeout: float = 30     # seconds each fetch may take


@dataclass
class Verdict:
    """The verdict on a file's signatures: status 0 (sound), 1 (not sound,
    or unsigned) or 2 (cannot tell); the reason when not 0, naming the
    signature it concerns; the primary signer's subject when it is known."""
    status: int = 0
    reason: str = None
    signer: str = None

    def add(self, error, which=None):
        """Adds a failure: the first that is not sound gives the reason, else
        the first that cannot be told."""
        if self.status == 0 or (self.status == 2 and error.status == 1):
            self.status = error.status
            self.reason = "%s: %s" % (which, error) if which else str(error)

    def summary(self):
        """The verdict's one line: "signed by SUBJECT" when sound, else the reason."""
        return "signed by %s" % self.signer if self.status == 0 else self.reason


class SignatureCheck:
    """The checks of one signature, in order; each raises when it fails and
    may leave what it found for the next ones."""

    def __init__(self, image, signature, pinned, trust, revocation):
        self.image, self.signature, self.pinned = image, signature, pinned
        self.trust, self.revocation = trust, revocation
        self.signer_info = signature.signer_info
        self.moment = datetime.datetime.now(datetime.timezone.utc)
        self.stamp = None

    def steps(self):
        return [self.form, self.content, self.digests, self.image_digest, self.attributes,
                self.signature_value, self.unauthenticated, self.time_stamp,
                self.code_signing, self.chain_of_trust, self.not_revoked, self.pin]

    def form(self):
        # A signature is taken only as what its parser reads: DER, each byte
        # read by a field, so that nothing rides along unread inside it
        # (asn1crypto itself passes over elements after a structure's last
        # field). Its time stamp and its nested signatures are named on
        # their own, as they are checked on their own.
        parts = {structures.RFC3161_TIME_STAMP: "its time stamp",
                 structures.NESTED_SIGNATURE: "a signature nested in it"}
        for kind, values in self.signature.unsigned_attributes():
            for value in values if kind in parts else ():
                whole(read_bytes(value), parts[kind])
        whole(self.signature.blob, "its signature")

    def content(self):
        # Authenticode's SignedData is version 1, whatever it holds.
        problem = version_problem(self.signature.signed, "v1", "its")
        if problem:
            raise Unsound(problem)
        content = self.signature.signed["encap_content_info"]
        if content["content_type"].dotted != structures.SPC_INDIRECT_DATA:
            raise Unsound("it signs no Authenticode digest")
        with readable("what it signs is not a readable Authenticode digest"):
            self.indirect, self.signed_der = structures.indirect_data(content)
        if self.indirect["data"]["type"].dotted != structures.SPC_PE_IMAGE_DATA:
            raise Unsound("what it signs is not a PE image's digest")

    def digests(self):
        others = [name for name in self.signature.digests() if name != "SHA-256"]
        if others:
            raise Unsound("its digest is %s, not SHA-256" % ", ".join(others))
        algorithm = self.signer_info["signature_algorithm"]["algorithm"]
        if algorithm.dotted not in structures.SIGNATURE_ALGORITHMS:
            raise Unsound("its signature algorithm is %s, which a release does not use"
                          % algorithm.native)
        identifiers = list(self.signature.signed["digest_algorithms"]) + [
            self.signer_info["digest_algorithm"], self.indirect["message_digest"]["digest_algorithm"]]
        for identifier in identifiers:
            problem = structures.algorithm_problem(identifier, "digest")
            if problem:
                raise Unsound("its digest algorithm identifier %s" % problem)

    def image_digest(self):
        if self.indirect["message_digest"]["digest"].native != \
                self.image.authenticode_digest(hashlib.sha256()):
            raise Unsound("it signs other bytes than this file's (the digest does not match)")

    def attributes(self):
        if not self.signer_info["signed_attrs"]:
            raise Unsound("it has no authenticated attributes")
        once_only(self.signer_info["signed_attrs"], "")
        values = self.signature.signed_attributes()
        with readable():
            content_types = [v.native for v in values.get(structures.CONTENT_TYPE, [])]
            digests = [v.native for v in values.get(structures.MESSAGE_DIGEST, [])]
            signed_content = der.parse(self.signed_der)[4]
        if content_types != [structures.SPC_INDIRECT_DATA]:
            raise Unsound("its content-type attribute is not Authenticode's")
        if digests != [hashlib.sha256(signed_content).digest()]:
            raise Unsound("its message digest does not match what it signs")

    def signature_value(self):
        # The signature is over the attributes encoded as a SET OF, not as [0].
        signed_bytes = b"\x31" + self.signer_info["signed_attrs"].dump()[1:]
        with readable():
            self.certificate = cx509.load_der_x509_certificate(self.signature.signer.dump())
        key = self.certificate.public_key()
        if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise Unsound("its signer's key is of a kind a release does not use")
        # The signature is checked with the algorithm that it names, which
        # must fit the key (RFC 5652 5.3).
        problem = structures.algorithm_problem(self.signer_info["signature_algorithm"],
                                               key_kind(key))
        if problem:
            raise Unsound("its signature algorithm %s" % problem)
        if not verify_signature(key, self.signer_info["signature"].native, signed_bytes,
                                hashes.SHA256()):
            raise Unsound("its signature does not check with its signer's key")

    def unauthenticated(self):
        # Only what a release carries unauthenticated: one RFC 3161 time stamp,
        # and nested signatures. A legacy countersignature is refused too:
        # tools/release never makes one, and it would be a second, older kind
        # of time stamp to trust (commonly SHA-1) beside the one that is checked.
        self.stamps = []
        for kind, values in self.signature.unsigned_attributes():
            if kind == structures.RFC3161_TIME_STAMP:
                self.stamps.extend(values)
            elif kind == structures.LEGACY_COUNTERSIGNATURE:
                raise Unsound("it carries a legacy countersignature, which a release never"
                              " carries (its time stamps are RFC 3161 tokens)")
            elif kind != structures.NESTED_SIGNATURE:
                raise Unsound("it carries an unauthenticated attribute %s, which a release"
                              " never carries" % kind)
        if len(self.stamps) > 1:
            raise Unsound("it carries %d time stamps, not one" % len(self.stamps))

    def time_stamp(self):
        if self.stamps:
            self.moment, authority = timestamp.check(self.stamps[0], self.signer_info,
                                                     self.trust, self.revocation)
            self.stamp = "time-stamped %s by %s" % (utc(self.moment), authority)

    def code_signing(self):
        problem = signer_problem(self.certificate, self.moment)
        if problem:
            raise Unsound("its signer's certificate is not for code signing (%s)" % problem)

    def chain_of_trust(self):
        if not self.trust.trusted(self.signature.signer, self.signature.certificates, self.moment):
            raise Unsound("its signer's certificate does not lead to a trusted root, or is not"
                          " valid, at %s%s" % (utc(self.moment),
                                               " (its time stamp's time)" if self.stamp else ""))
        problem = usage_problem(self.trust.chain(self.signature.signer, self.signature.certificates),
                                CODE_SIGNING)
        if problem:
            raise Unsound("its signer's chain is not for code signing: %s" % problem)

    def not_revoked(self):
        self.revocation.check(self.trust.chain(self.signature.signer, self.signature.certificates))

    def pin(self):
        if self.pinned is not None and \
                hashlib.sha256(self.signature.signer.dump()).digest() != self.pinned:
            raise Unsound("its signer's certificate is not the one --signer names")

    def found(self):
        """What the checks found, as words."""
        return "certificate SHA-256 %s, %s" % (
            hashlib.sha256(self.signature.signer.dump()).hexdigest(),
            self.stamp or "no time stamp (it holds only while the signer's certificate is valid)")


def check_signature(image, blob, label, pinned, trust, revocation, verdict, report):
    """Checks one signature (a ContentInfo's DER), reports its line and adds
    its verdict; returns the signatures nested in it, as far as it could be read."""
    name, nested = None, []
    try:
        signature = Signature(blob)
        name = signature.name
        if verdict.signer is None:
            verdict.signer = name
        nested = signature.nested()
        check = SignatureCheck(image, signature, pinned, trust, revocation)
        for step in check.steps():
            step()
        report("%s by %s: %s: sound." % (label, name, check.found()))
    except ChainError as error:
        by = " by %s" % name if name else ""
        report("%s%s: %s %s." % (label, by, "NOT sound:" if error.status == 1 else "cannot tell:",
                                 error))
        verdict.add(error, label.lower() + by)
    return nested


def options(ca, signer, no_revocation_check):
    """The policy's Options from the command's: the roots in the PEM file ca,
    the one certificate in the PEM file signer, and revocation's settings.
    ChainError when a file cannot be read or holds no such certificate."""
    roots, pinned = [], None
    if ca:
        roots = read_certificates(ca)
        if not roots:
            raise ChainError("%s holds no PEM certificate" % ca)
    if signer:
        wanted = read_certificates(signer)
        if not wanted:
            raise ChainError("%s holds no PEM certificate" % signer)
        if len(wanted) != 1:
            raise ChainError("%s does not hold one PEM certificate" % signer)
        pinned = hashlib.sha256(wanted[0].dump()).digest()
    enabled, why_not, timeout = revocation_settings(no_revocation_check)
    return Options(roots, pinned, enabled, why_not, timeout)


def check_image(image, options, report=print):
    """Checks the signatures of image (a pe.Image), reporting a line for each
    and one for revocation; the Verdict."""
    verdict = Verdict()
    try:
        blob = image.signature()
    except Unsound as error:
        verdict.add(error)
        return verdict
    with tempfile.TemporaryDirectory(prefix="notice-signature.") as work:
        trust = Trust(list(system_roots()) + list(options.roots), work)
        revocation = Revocation(options.revocation, options.crl_timeout)
        # Each signature is checked and reported, the nested ones after the
        # primary, numbered in the order they are found.
        pending, count = [(blob, "Primary signature", options.pinned)], 0
        while pending:
            signature, label, pinned = pending.pop(0)
            for value in check_signature(image, signature, label, pinned, trust, revocation,
                                         verdict, report):
                count += 1
                pending.append((value, "Nested signature %d" % count, None))
        report(revocation.report(options.why_not))
    return verdict
