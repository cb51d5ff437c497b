"""What a release's signatures must be, as small checks in order, each of
which adds to one verdict.

The primary signature, and each nested one, must be exactly what its parser
reads (DER, each byte read by a field: der.whole), and sign the file's own
Authenticode digest with SHA-256, its signer's key, by the algorithm it
names, and a certificate that may sign code (certificates.code_signing_problem)
and leads to a trusted root (the system's, and those given) along a path for
code signing at the time of its time stamp, or now when it has none: one
path, found among all those its certificates allow and judged whole
(trust.Trust), passes every rule along it and openssl verify, and none of
its certificates is revoked, unless revocation is not checked; a time stamp
must be an RFC 3161 token for that very signature, whose authority's path
is judged so too (timestamp.TimeStampCheck). With --signer, the primary
signer's certificate must be that one.

The rules these steps apply live in rules (the one digest, attributes once,
version numbers, algorithm identifiers, extended key usage along a path, a
time-stamp authority's certificate, a time stamp's date, its ESS binding,
the unauthenticated attributes accepted) and certificates (a certificate
that may sign code); the form of a signature is der.whole's.

A check that fails raises Unsound (the verdict becomes 1) or CannotTell (2);
check_signature is the one place where that becomes the signature's verdict.
Any other exception is a programming error and goes on to the caller."""

import datetime
import hashlib
import tempfile
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple

from asn1crypto import cms, parser, x509
from cryptography import x509 as cx509
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from ..certificates import code_usage_problem, read_certificates, utc, validity_problem
from ..errors import ChainError, Unsound
from ..pe import Image
from ..settings import Settings
from . import rules, structures
from .der import MALFORMED, read_bytes, whole
from .keys import key_kind, signs_its_attributes
from .parse import Signature, content_attributes, digest_names, readable
from .revocation import Revocation
from .revocation import checking as revocation_checking
from .rules import CODE_SIGNING, not_sound
from .steps import Steps
from .timestamp import TimeStampCheck
from .trust import Paths, Trust, Whose, system_roots


@dataclass
class Options:
    roots: list = field(default_factory=list)   # trusted roots besides the system's
    signer_sha256: Optional[bytes] = None  # the SHA-256 of the certificate --signer names, if any
    revocation: bool = True     # whether revocation lists are fetched
    why_not: Optional[str] = None  # why not, when not: the option or setting that says so
    crl_timeout: float = 30     # seconds each fetch may take


@dataclass
class Verdict:
    """The verdict on a file's signatures: status 0 (sound), 1 (not sound,
    or unsigned) or 2 (cannot tell); the reason when not 0, naming the
    signature it concerns; the primary signer's subject when it is known."""
    status: int = 0
    reason: Optional[str] = None
    signer: Optional[str] = None

    def add(self, error: ChainError, which: Optional[str] = None) -> None:
        """Adds a failure: the first that is not sound gives the reason, else
        the first that cannot be told."""
        if self.status == 0 or (self.status == 2 and error.status == 1):
            self.status = error.status
            self.reason = "%s: %s" % (which, error) if which else str(error)

    def summary(self) -> Optional[str]:
        """The verdict's one line: "signed by SUBJECT" when sound, else the reason."""
        return "signed by %s" % self.signer if self.status == 0 else self.reason


class SignatureCheck(Steps):
    """The checks of one signature, in order; each raises when it fails and
    may leave what it found for the next ones. image is what the signature
    must sign: anything with pe.Image's authenticode_digest."""

    def __init__(self, image: Image, signature: Signature, signer_sha256: Optional[bytes],
                 trust: Trust, revocation: Revocation, keep_going: bool = False) -> None:
        self.image, self.signature, self.signer_sha256 = image, signature, signer_sha256
        self.trust, self.revocation, self.keep_going = trust, revocation, keep_going
        self.signer_info = signature.signer_info
        # The signer's certificate as asn1crypto reads it, and the pool of
        # certificates its chain is found in.
        self.signer_certificate, self.pool = signature.signer_certificate, signature.certificates
        self.moment = datetime.datetime.now(datetime.timezone.utc)
        self.stamp: Optional[str] = None
        self.stamp_check: Optional[TimeStampCheck] = None
        self.countersigned = False
        # The paths found from the signer's certificate, and those that
        # hold, once chain_of_trust has found them.
        self.paths = Paths()
        self.sound_paths: List[list] = []

    def steps(self) -> List[Callable[[], None]]:
        return [self.content_type, self.form, self.content, self.digests, self.image_digest,
                self.attributes, self.signature_value, self.unauthenticated, self.time_stamp,
                self.code_signing, self.chain_of_trust, self.not_revoked, self.pin]

    def outcomes(self) -> List[Tuple[str, Optional[ChainError]]]:
        """As Steps', with the time stamp's steps in place of its one, as
        "time_stamp.STEP"."""
        found = []
        for name, error in super().outcomes():
            if name == "time_stamp" and self.stamp_check is not None:
                found += [("time_stamp." + inner, problem)
                          for inner, problem in self.stamp_outcomes]
            else:
                found.append((name, error))
        return found

    def content_type(self) -> None:
        # Named before the form is judged: a content of another type is read
        # by that type's structure, whose words would name the wrong fault.
        try:
            content_type = self.signature.signed["encap_content_info"]["content_type"]
        except MALFORMED:
            # Not readable at all: the form step names the part.
            return
        if content_type.dotted != structures.SPC_INDIRECT_DATA:
            raise Unsound("its content is not Authenticode's: it is %s, not"
                          " SpcIndirectDataContent" % content_type.native)

    def form(self) -> None:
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

    def content(self) -> None:
        # Authenticode's SignedData is version 1, whatever it holds.
        not_sound(rules.version_problem(self.signature.signed, "v1", "its"))
        content = self.signature.signed["encap_content_info"]
        with readable("what it signs is not a readable Authenticode digest"):
            self.indirect, self.signed_der = structures.indirect_data(content)
        data_type = self.indirect["data"]["type"]
        if data_type.dotted != structures.SPC_PE_IMAGE_DATA:
            raise Unsound("what it signs is not a PE image's digest: its data is of type %s,"
                          " not SpcPeImageData" % data_type.dotted)

    def digests(self) -> None:
        others = rules.other_digests(self.signature.digest_algorithms())
        if others:
            raise Unsound("its digest is %s, not SHA-256" % ", ".join(digest_names(others)))
        algorithm = self.signer_info["signature_algorithm"]["algorithm"]
        if algorithm.dotted not in structures.SIGNATURE_ALGORITHMS:
            raise Unsound("its signature algorithm is %s, which a release does not use"
                          % algorithm.native)
        identifiers = list(self.signature.signed["digest_algorithms"]) + [
            self.signer_info["digest_algorithm"], self.indirect["message_digest"]["digest_algorithm"]]
        for identifier in identifiers:
            problem = rules.algorithm_problem(identifier, "digest")
            not_sound(problem and "its digest algorithm identifier %s" % problem)

    def image_digest(self) -> None:
        if self.indirect["message_digest"]["digest"].native != \
                self.image.authenticode_digest(hashlib.sha256()):
            raise Unsound("it signs other bytes than this file's (the digest does not match)")

    def attributes(self) -> None:
        if not self.signer_info["signed_attrs"]:
            raise Unsound("it has no authenticated attributes")
        rules.once_only(self.signer_info["signed_attrs"], "")
        values = self.signature.signed_attributes()
        with readable():
            content_types, digests = content_attributes(values)
            signed_content = parser.parse(self.signed_der)[4]
        if content_types != [structures.SPC_INDIRECT_DATA]:
            raise Unsound("its content-type attribute is not Authenticode's")
        if digests != [hashlib.sha256(signed_content).digest()]:
            raise Unsound("its message digest does not match what it signs")

    def signature_value(self) -> None:
        with readable():
            self.signer_x509 = cx509.load_der_x509_certificate(self.signer_certificate.dump())
        key = self.signer_x509.public_key()
        if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise Unsound("its signer's key is of a kind a release does not use")
        # The signature is checked with the algorithm that it names, which
        # must fit the key (RFC 5652 5.3).
        problem = rules.algorithm_problem(self.signer_info["signature_algorithm"], key_kind(key))
        not_sound(problem and "its signature algorithm %s" % problem)
        if not signs_its_attributes(key, self.signer_info):
            raise Unsound("its signature does not check with its signer's key")

    def unauthenticated(self) -> None:
        # What may ride unauthenticated: one RFC 3161 time stamp, nested
        # signatures, and a legacy countersignature (signtool's /t), which is
        # not taken as a time stamp (see time_stamp); anything else is refused
        # (rules.unauthenticated_problem).
        self.stamps: list = []
        for kind, values in self.signature.unsigned_attributes():
            not_sound(rules.unauthenticated_problem(kind))
            if kind == structures.RFC3161_TIME_STAMP:
                self.stamps.extend(values)
            elif kind == structures.LEGACY_COUNTERSIGNATURE:
                self.countersigned = True
        if len(self.stamps) > 1:
            raise Unsound("it carries %d time stamps, not one" % len(self.stamps))

    def time_stamp(self) -> None:
        # A legacy countersignature is not judged: it would be a second, older
        # kind of time stamp (commonly SHA-1, with no binding of its signer's
        # certificate) to trust. The signature is judged as if it had none,
        # at the moment of checking, and says so (found).
        if not self.stamps:
            return
        with readable("its time stamp cannot be read"):
            token = cms.ContentInfo.load(self.stamps[0].dump())
        self.stamp_check = TimeStampCheck(token, self.signer_info, self.trust, self.revocation,
                                          self.keep_going)
        self.stamp_outcomes = self.stamp_check.outcomes()
        failed = [error for _, error in self.stamp_outcomes if error is not None]
        if failed and not (self.keep_going and self.stamp_check.moment):
            raise failed[0]
        # Its date step has passed, which dates it.
        assert self.stamp_check.moment is not None
        self.moment = self.stamp_check.moment
        self.stamp = "time-stamped %s by %s" % (utc(self.moment), self.stamp_check.signer)
        if failed:
            raise failed[0]

    def code_signing(self) -> None:
        problem = code_usage_problem(self.signer_x509)
        not_sound(problem and "its signer's certificate is not for code signing (%s)" % problem)
        problem = validity_problem(self.signer_x509, self.moment)
        if problem and self.stamp:
            raise Unsound("its time stamp is dated %s, when its signer's certificate was not"
                          " valid (%s): the time stamp does not save it"
                          % (utc(self.moment), problem))
        not_sound(problem and "its signer's certificate is not valid now (%s)" % problem)

    def chain_of_trust(self) -> None:
        # Every path from the signer's certificate to a root; each that
        # ends at a trusted root is judged whole: the usages along it, its
        # certificates' validity and constraints, and openssl on that very
        # path. One must hold, and the words are those of a path that
        # reaches a trusted root, never of a fork beside it.
        whose = Whose("its signer's chain", "its signer's certificate", CODE_SIGNING,
                      " (its time stamp's time)" if self.stamp else "")
        self.paths = self.trust.paths(self.signer_certificate, self.pool, whose)
        self.sound_paths = self.trust.sound_paths(self.paths, self.moment, whose)

    def not_revoked(self) -> None:
        # Among the paths that hold, one of which nothing is revoked; past a
        # root that is not trusted (outcomes goes on), along the paths found.
        self.revocation.first_unrevoked(self.sound_paths or self.paths.trusted + self.paths.ends)

    def pin(self) -> None:
        if self.signer_sha256 is not None and \
                hashlib.sha256(self.signer_certificate.dump()).digest() != self.signer_sha256:
            raise Unsound("its signer's certificate is not the one --signer names")

    def found(self) -> str:
        """What the checks found, as words."""
        return "certificate SHA-256 %s, %s" % (
            hashlib.sha256(self.signer_certificate.dump()).hexdigest(),
            self.stamp or "no time stamp (it holds only while the signer's certificate is"
            " valid)" + (" but a legacy countersignature, which is not taken as one"
                         if self.countersigned else ""))


def check_signature(image: Image, blob: bytes, label: str, signer_sha256: Optional[bytes],
                    trust: Trust, revocation: Revocation, verdict: Verdict,
                    report: Callable[[str], object]) -> List[bytes]:
    """Checks one signature (a ContentInfo's DER), reports its line and adds
    its verdict; returns the signatures nested in it, as far as it could be read."""
    name: Optional[str] = None
    nested: List[bytes] = []
    try:
        signature = Signature(blob)
        name = signature.signer
        if verdict.signer is None:
            verdict.signer = name
        nested = signature.nested()
        check = SignatureCheck(image, signature, signer_sha256, trust, revocation)
        check.run()
        report("%s by %s: %s: sound." % (label, name, check.found()))
    except ChainError as error:
        by = " by %s" % name if name else ""
        report("%s%s: %s %s." % (label, by, "NOT sound:" if error.status == 1 else "cannot tell:",
                                 error))
        verdict.add(error, label.lower() + by)
    return nested


def options(ca: Optional[str], signer_pem: Optional[str], no_revocation_check: bool,
            settings: Settings) -> Options:
    """The policy's Options from the command's: the roots in the PEM file ca,
    the one certificate in the PEM file signer_pem (--signer), and
    revocation's, from no_revocation_check and SETTINGS. ChainError when a file cannot be read or holds no
    such certificate."""
    roots: List[x509.Certificate] = []
    signer_sha256: Optional[bytes] = None
    if ca:
        roots = read_certificates(ca)
        if not roots:
            raise ChainError("%s holds no PEM certificate" % ca)
    if signer_pem:
        wanted = read_certificates(signer_pem)
        if not wanted:
            raise ChainError("%s holds no PEM certificate" % signer_pem)
        if len(wanted) != 1:
            raise ChainError("%s does not hold one PEM certificate" % signer_pem)
        signer_sha256 = hashlib.sha256(wanted[0].dump()).digest()
    enabled, why_not, timeout = revocation_checking(no_revocation_check, settings)
    return Options(roots, signer_sha256, enabled, why_not, timeout)


def check_image(image: Image, options: Options,
                report: Callable[[str], object] = print) -> Verdict:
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
        pending: List[Tuple[bytes, str, Optional[bytes]]] = [
            (blob, "Primary signature", options.signer_sha256)]
        count = 0
        while pending:
            signature, label, signer_sha256 = pending.pop(0)
            for value in check_signature(image, signature, label, signer_sha256, trust, revocation,
                                         verdict, report):
                count += 1
                pending.append((value, "Nested signature %d" % count, None))
        report(revocation.report(options.why_not))
    return verdict


def outcomes(image: Image, blob: bytes, options: Options) -> List[Tuple[str, Optional[str]]]:
    """Each step of the check of the signature blob (a ContentInfo's DER)
    for image (anything with pe.Image's authenticode_digest), as (step,
    the reason it failed, or None), past a root that is not trusted too
    (rules.Untrusted): so a signature whose root is not at hand shows every
    other step. Nested signatures are not followed."""
    with tempfile.TemporaryDirectory(prefix="notice-signature.") as work:
        trust = Trust(list(system_roots()) + list(options.roots), work)
        revocation = Revocation(options.revocation, options.crl_timeout)
        try:
            signature = Signature(blob)
        except ChainError as error:
            return [("signature", str(error))]
        check = SignatureCheck(image, signature, options.signer_sha256, trust, revocation,
                               keep_going=True)
        return [(name, None if error is None else str(error)) for name, error in check.outcomes()]
