"""One Authenticode signature read from its DER as far as its signer: the
signed data, its one signer, the signer's certificate among those it
carries, and the signatures nested in it."""

import contextlib
import hashlib

from asn1crypto import cms, core
from asn1crypto.parser import emit

from ..certificates import subject
from ..errors import Unsound
from ..pe import Image, NotAnImage
from . import structures


# What asn1crypto and cryptography raise on malformed input: ValueError;
# TypeError for a value of the wrong kind; KeyError where asn1crypto meets an
# open type whose identifier it does not know (a public key's algorithm).
MALFORMED = (ValueError, TypeError, KeyError)


@contextlib.contextmanager
def readable(problem=None):
    """Makes what asn1crypto and cryptography raise on malformed input
    (MALFORMED) Unsound, with problem as the reason, or naming the part that
    is malformed."""
    try:
        yield
    except MALFORMED as error:
        raise Unsound(problem or "a part of it is malformed (%s)"
                      % (str(error).splitlines() or [repr(error)])[0])


class Unread(Exception):
    """A part of a signature that is not in DER, or holds bytes that no field
    reads; the message names the part."""


# The sets whose elements are taken in the order written (see der).
UNORDERED_SETS = {"CertificateSet", "RevocationInfoChoices"}


def der(value):
    """The DER of what asn1crypto read into value, part by part, each part by
    its own specification (an open type by the one its object identifier
    names; one that asn1crypto does not know is read as generic universal
    types). asn1crypto passes over elements after a structure's last field,
    and keeps BER as it was read: Unread names the first part whose bytes
    are not the DER of what was read from them. One of MALFORMED when a part
    cannot be read at all."""
    if isinstance(value, core.Void):
        return b""
    if isinstance(value, core.Any):
        return wrapped(value, der(value.parsed))
    if isinstance(value, core.Choice):
        return wrapped(value, der(value.chosen))
    name = type(value).__name__
    if isinstance(value, core.Sequence):
        if value._fields and len(value) > len(value._fields):
            raise Unread("an element after the last field of its %s" % name)
        parts = []
        for index in range(len(value)):
            child, spec = value[index], value._fields[index] if value._fields else None
            # DER leaves out a field whose value is its default: asn1crypto
            # puts the default in its place, which was read from no bytes.
            # (A default that is written after all shows as the whole's
            # bytes differing from its DER.)
            if spec and "default" in spec[2] and child.dump() == spec[1](**spec[2]).dump():
                continue
            parts.append(der(child))
        contents = b"".join(parts)
    elif isinstance(value, core.SequenceOf):
        parts = [der(child) for child in value]
        # DER sorts a SET OF's elements; the certificates and revocation
        # lists that a signature carries are taken in the order written, as
        # osslsigncode 2.5 writes its chain unsorted and their order means
        # nothing. Each element must still be DER, and every byte read.
        ordered = isinstance(value, core.SetOf) and name not in UNORDERED_SETS
        contents = b"".join(sorted(parts) if ordered else parts)
    elif isinstance(value, core.ParsableOctetString) and value._parsed is not None:
        # A BIT STRING's contents begin with the count of unused bits: none.
        contents = (b"\0" if isinstance(value, core.ParsableOctetBitString) else b"") \
            + der(value.parsed)
    else:
        contents = value.__class__(value=value.native).contents
    method = 1 if isinstance(value, (core.Sequence, core.SequenceOf)) else 0
    encoded = wrapped(value, emit(value.class_, method, value.tag, contents))
    if encoded != read_bytes(value):
        raise Unread("its %s is not in DER" % name)
    return encoded


def wrapped(value, encoded):
    """encoded in value's explicit tags, if any."""
    for class_, tag in value.explicit or ():
        encoded = emit(class_, 1, tag, encoded)
    return encoded


def read_bytes(value):
    """The bytes that asn1crypto read value from, as it keeps them."""
    contents = value._contents if isinstance(value, (core.Sequence, core.SequenceOf)) \
        else value.contents
    return (value._header or b"") + (contents or b"") + (value._trailer or b"")


def whole(blob, what):
    """Unsound unless the DER blob is a ContentInfo that is exactly what its
    parser reads (see der); what names it in the reason."""
    try:
        found = der(cms.ContentInfo.load(blob, strict=True)) == blob and None
    except Unread as error:
        found = str(error)
    except MALFORMED as error:
        found = "a part of it cannot be read: %s" % (str(error).splitlines() or [repr(error)])[0]
    if found is not False and found is not None:
        raise Unsound("%s is not in DER, or holds bytes that no field reads (%s)" % (what, found))
    if found is False:
        raise Unsound("%s is not in DER" % what)


def identified(sid, certificates):
    """The certificate among certificates that the SignerIdentifier sid names,
    in either form RFC 5652 (5.3) allows: by issuer and serial number, or by
    subject key identifier; None when none is."""
    if sid.name == "issuer_and_serial_number":
        return next((c for c in certificates if c.issuer == sid.chosen["issuer"]
                     and c.serial_number == sid.chosen["serial_number"].native), None)
    return next((c for c in certificates if c.key_identifier == sid.chosen.native), None)


def once_only(attributes, whose):
    """Unsound when an attribute that may appear once (structures.
    SINGLE_ATTRIBUTES) appears twice among the asn1crypto attributes, or
    holds more than one value; whose names the part they are of in the
    reason ("" for the signature's own)."""
    seen = set()
    for attribute in attributes:
        oid = attribute["type"].dotted
        name = structures.SINGLE_ATTRIBUTES.get(oid)
        if name is None:
            continue
        if oid in seen:
            raise Unsound("its %sauthenticated attribute %s appears twice, which RFC 5652"
                          " allows once" % (whose, name))
        seen.add(oid)
        if len(attribute["values"]) != 1:
            raise Unsound("its %sauthenticated attribute %s holds %d values, not one"
                          % (whose, name, len(attribute["values"])))


def version_problem(signed, expected, whose):
    """Why the version numbers of the asn1crypto SignedData signed and its
    SignerInfos are not what their rules give, or None. No other check reads
    them, so each must be its one right value, or a byte of the signature
    could change unseen: the SignedData's is expected; a SignerInfo's is 1
    when it names its signer by issuer and serial number, 3 by subject key
    identifier (RFC 5652 5.3). whose names the part in the reason ("its",
    "its time stamp's")."""
    if signed["version"].native != expected:
        return "%s SignedData is version %s, not %s" % (whose, signed["version"].native, expected)
    for info in signed["signer_infos"]:
        want = "v3" if info["sid"].name == "subject_key_identifier" else "v1"
        if info["version"].native != want:
            return "%s SignerInfo is version %s, not %s, as it names its signer by %s" % (
                whose, info["version"].native, want, info["sid"].name.replace("_", " "))
    return None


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
        self.blob, self.signed = blob, signed
        self.signer_info = signed["signer_infos"][0]
        self.certificates = [c.chosen for c in signed["certificates"] or []
                             if c.name == "certificate"]
        self.signer = identified(self.signer_info["sid"], self.certificates)
        if self.signer is None:
            raise Unsound("it does not carry its signer's certificate")
        self.name = subject(self.signer.subject)

    def unsigned_attributes(self):
        """(type, values) of each unauthenticated attribute."""
        with readable():
            return [(attribute["type"].dotted, list(attribute["values"]))
                    for attribute in self.signer_info["unsigned_attrs"] or []]

    def nested(self):
        """The DER of each signature nested in this one, as it is written."""
        return [read_bytes(value) for kind, values in self.unsigned_attributes()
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
