"""The reader of a signature: one Authenticode signature read from its DER
as far as its signer (the signed data, its one signer, the signer's
certificate among those it carries), and what it says of itself (its
attributes, its digests, its description and the signatures nested in it).
Its form, DER with each byte read, is der's to judge; readable turns what
a malformed part raises into a reason. signs_itself tells, leniently,
whether an image's signature is of its own bytes."""

import contextlib
import hashlib
from typing import Dict, Iterable, Iterator, List, Optional, Set, Tuple

from asn1crypto import cms, x509

from ..certificates import subject
from ..errors import Unsound
from ..pe import Image, NotAnImage
from . import structures
from .der import MALFORMED, overflow_problem, read_bytes


@contextlib.contextmanager
def readable(problem: Optional[str] = None) -> Iterator[None]:
    """Makes what asn1crypto and cryptography raise on malformed input
    (der.MALFORMED) Unsound, with problem as the reason, or naming the part
    that is malformed."""
    try:
        yield
    except MALFORMED as error:
        raise Unsound(problem or "a part of it is malformed (%s)"
                      % (str(error).splitlines() or [repr(error)])[0])


def identified(sid: cms.SignerIdentifier, certificates: List[x509.Certificate],
               whose: str) -> Optional[x509.Certificate]:
    """The one certificate among certificates that the SignerIdentifier sid
    names, in either form RFC 5652 (5.3) allows: by issuer and serial
    number, or by subject key identifier; None when none is. Unsound when
    two that differ are: the one whose key checks the signature could not
    be told from the one whose usages and path are judged. whose begins
    the reason ("it", "its time stamp")."""
    if sid.name == "issuer_and_serial_number":
        named = [c for c in certificates if c.issuer == sid.chosen["issuer"]
                 and c.serial_number == sid.chosen["serial_number"].native]
    else:
        named = [c for c in certificates if c.key_identifier == sid.chosen.native]
    named = list({c.dump(): c for c in named}.values())
    if len(named) > 1:
        raise Unsound("%s carries %d certificates that its signer's identifier names (by %s),"
                      " not one" % (whose, len(named), sid.name.replace("_", " ")))
    return named[0] if named else None


def attribute_values(attributes: Optional[cms.CMSAttributes]) -> Dict[str, list]:
    """Each attribute's values, by type (its dotted OID), of the asn1crypto
    CMSAttributes attributes (a SignerInfo's signed_attrs, which may be
    absent); one of MALFORMED when they cannot be read."""
    values: Dict[str, list] = {}
    for attribute in attributes or []:
        values.setdefault(attribute["type"].dotted, []).extend(attribute["values"])
    return values


def content_attributes(values: Dict[str, list]) -> Tuple[list, list]:
    """The values of the content-type and of the message-digest attributes
    (RFC 5652 11.1, 11.2) among values (as attribute_values gives them), as
    two lists of their native values."""
    return ([v.native for v in values.get(structures.CONTENT_TYPE, [])],
            [v.native for v in values.get(structures.MESSAGE_DIGEST, [])])


class Signature:
    """A signature whose signer is known: its SignedData (signed), its one
    SignerInfo (signer_info), the certificates it carries, its signer's
    among them (signer_certificate) and that one's subject (name). Unsound
    when it cannot be read that far."""

    def __init__(self, blob: bytes) -> None:
        try:
            info = cms.ContentInfo.load(blob)
            if info["content_type"].native != "signed_data":
                raise ValueError("not signed data")
            signed = info["content"]
            for part in ("version", "digest_algorithms", "certificates"):
                signed[part].native  # parsed whole, so a malformed part shows here
            for part in ("sid", "digest_algorithm", "signature_algorithm", "signature"):
                [one[part].native for one in signed["signer_infos"]]
        except MALFORMED:
            raise Unsound(self.malformed(blob))
        if len(signed["signer_infos"]) != 1:
            raise Unsound("it has %d signers, not one" % len(signed["signer_infos"]))
        self.blob, self.signed = blob, signed
        self.signer_info = signed["signer_infos"][0]
        self.certificates = [c.chosen for c in signed["certificates"] or []
                             if c.name == "certificate"]
        signer_certificate = identified(self.signer_info["sid"], self.certificates, "it")
        if signer_certificate is None:
            raise Unsound("it does not carry its signer's certificate")
        self.signer_certificate = signer_certificate
        self.signer = subject(signer_certificate.subject)

    @staticmethod
    def malformed(blob: bytes) -> str:
        """The reason for a blob that cannot be read as a signature: the
        part that is longer than what holds it, when one is."""
        problem = overflow_problem(blob)
        return "it is malformed: %s" % problem if problem else "it cannot be parsed as a signature"

    def unsigned_attributes(self) -> List[Tuple[str, list]]:
        """(type, values) of each unauthenticated attribute."""
        with readable():
            return [(attribute["type"].dotted, list(attribute["values"]))
                    for attribute in self.signer_info["unsigned_attrs"] or []]

    def nested(self) -> List[bytes]:
        """The DER of each signature nested in this one, as it is written."""
        return [read_bytes(value) for kind, values in self.unsigned_attributes()
                if kind == structures.NESTED_SIGNATURE for value in values]

    def signed_attributes(self) -> Dict[str, list]:
        """Each authenticated attribute's values, by type."""
        with readable():
            return attribute_values(self.signer_info["signed_attrs"])

    def description(self) -> Optional[str]:
        """The program name of the SpcSpOpusInfo attribute, or None."""
        for value in self.signed_attributes().get(structures.SPC_SP_OPUS_INFO, []):
            with readable():
                info = structures.SpcSpOpusInfo.load(value.dump())
                if info["program_name"]:
                    return info["program_name"].native
        return None

    def digest_algorithms(self) -> Set[str]:
        """asn1crypto's names of the digest algorithms that the signature
        uses: those of its SignedData, its signer and what it signs."""
        with readable("what it signs is not a readable Authenticode digest"):
            indirect, _ = structures.indirect_data(self.signed["encap_content_info"])
        algorithms = {a["algorithm"].native for a in self.signed["digest_algorithms"]}
        return algorithms | {self.signer_info["digest_algorithm"]["algorithm"].native,
                             indirect["message_digest"]["digest_algorithm"]["algorithm"].native}

    def digests(self) -> List[str]:
        """The names of the digest algorithms that the signature uses, as
        reasons give them (SHA-256, SHA-1), sorted."""
        return digest_names(self.digest_algorithms())


def digest_names(algorithms: Iterable[str]) -> List[str]:
    """asn1crypto's names of digest algorithms as reasons give them, sorted."""
    return sorted(structures.DIGEST_NAMES.get(a, a) for a in algorithms)


def signs_itself(data: bytes) -> bool:
    """Whether the primary signature in the PE image data is of data's own
    bytes, with whichever digest it names."""
    try:
        image = Image(data)
        if not image.certificates:
            return False
        info = cms.ContentInfo.load(image.certificates[0][2], strict=False)
        indirect, _ = structures.indirect_data(info["content"]["encap_content_info"])
        digest = indirect["message_digest"]
        hasher = hashlib.new(digest["digest_algorithm"]["algorithm"].native)
    except (NotAnImage, *MALFORMED):
        return False
    return digest["digest"].native == image.authenticode_digest(hasher)
