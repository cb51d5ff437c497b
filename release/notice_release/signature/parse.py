"""One Authenticode signature read from its DER as far as its signer: the
signed data, its one signer, the signer's certificate among those it
carries, and the signatures nested in it."""

import contextlib
import hashlib

from asn1crypto import cms

from ..certificates import subject
from ..errors import Unsound
from ..pe import Image, NotAnImage
from . import structures


@contextlib.contextmanager
def readable(problem=None):
    """Makes what asn1crypto and cryptography raise on malformed input
    (ValueError, or TypeError for a value of the wrong kind) Unsound, with
    problem as the reason, or naming the part that is malformed."""
    try:
        yield
    except (ValueError, TypeError) as error:
        raise Unsound(problem or "a part of it is malformed (%s)" % str(error).splitlines()[0])


class Signature:
    """A signature whose signer is known. Unsound when it cannot be read
    that far."""

    def __init__(self, blob):
        with readable("it cannot be parsed as a signature"):
            info = cms.ContentInfo.load(blob)
            if info["content_type"].native != "signed_data":
                raise ValueError("not signed data")
            signed = info["content"]
            for part in ("version", "digest_algorithms", "certificates"):
                signed[part].native  # parsed whole, so a malformed part shows here
            for part in ("sid", "digest_algorithm", "signature_algorithm", "signature"):
                [one[part].native for one in signed["signer_infos"]]
        if len(signed["signer_infos"]) != 1:
            raise Unsound("it has %d signers, not one" % len(signed["signer_infos"]))
        self.signed = signed
        self.signer_info = signed["signer_infos"][0]
        self.certificates = [c.chosen for c in signed["certificates"] or []
                             if c.name == "certificate"]
        sid = self.signer_info["sid"]
        if sid.name == "issuer_and_serial_number":
            self.signer = next((c for c in self.certificates if c.issuer == sid.chosen["issuer"]
                                and c.serial_number == sid.chosen["serial_number"].native), None)
        else:
            self.signer = next((c for c in self.certificates
                                if c.key_identifier == sid.chosen.native), None)
        if self.signer is None:
            raise Unsound("it does not carry its signer's certificate")
        self.name = subject(self.signer.subject)

    def unsigned_attributes(self):
        """(type, values) of each unauthenticated attribute."""
        with readable():
            return [(attribute["type"].dotted, list(attribute["values"]))
                    for attribute in self.signer_info["unsigned_attrs"] or []]

    def nested(self):
        """The DER of each signature nested in this one."""
        return [value.dump() for kind, values in self.unsigned_attributes()
                if kind == structures.NESTED_SIGNATURE for value in values]

    def signed_attributes(self):
        """Each authenticated attribute's values, by type."""
        values = {}
        with readable():
            for attribute in self.signer_info["signed_attrs"] or []:
                values.setdefault(attribute["type"].dotted, []).extend(attribute["values"])
        return values

    def description(self):
        """The program name of the SpcSpOpusInfo attribute, or None."""
        for value in self.signed_attributes().get(structures.SPC_SP_OPUS_INFO, []):
            with readable():
                info = structures.SpcSpOpusInfo.load(value.dump())
                if info["program_name"]:
                    return info["program_name"].native
        return None

    def digests(self):
        """The names of the digest algorithms that the signature uses."""
        with readable("what it signs is not a readable Authenticode digest"):
            indirect, _ = structures.indirect_data(self.signed["encap_content_info"])
        algorithms = {a["algorithm"].native for a in self.signed["digest_algorithms"]}
        algorithms |= {self.signer_info["digest_algorithm"]["algorithm"].native,
                       indirect["message_digest"]["digest_algorithm"]["algorithm"].native}
        return sorted(structures.DIGEST_NAMES.get(a, a) for a in algorithms)


def signs_itself(data):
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
    except (NotAnImage, ValueError, TypeError, KeyError):
        return False
    return digest["digest"].native == image.authenticode_digest(hasher)
