"""Signatures made wrong by hand for the tests, each in one way: DER edited
in place at a part named by its path (the index of each element on the way
down from the outermost), lengths made anew, and the result put on an image
as a signing tool puts it.

Paths in an Authenticode signature as osslsigncode makes it:

    []                  ContentInfo
    [1, 0]              its SignedData (inside [0] EXPLICIT)
    SIGNER_INFO         the SignedData's one SignerInfo
    SIGNER_INFO + [6, 0, 1, 0]
                        the time-stamp token in its first unauthenticated attribute
    CERTIFICATES, TOKEN_CERTIFICATES
                        the certificate sets of the SignedData and of the token's
"""

import datetime
import hashlib
import secrets
import struct

from asn1crypto import algos, cms, core, parser, tsp, x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.serialization import Encoding

from notice_release import pe

SIGNED_DATA = [1, 0]
SIGNER_INFO = SIGNED_DATA + [4, 0]
TOKEN = SIGNER_INFO + [6, 0, 1, 0]
CERTIFICATES = SIGNED_DATA + [3]
TOKEN_CERTIFICATES = TOKEN + [1, 0, 3]
# An element that no field of any of these structures reads: an OCTET STRING.
EXTRA = parser.emit(0, 0, 4, b"hidden bytes")


def elements(contents):
    """The encodings of the DER elements that contents holds, in order."""
    found, at = [], 0
    while at < len(contents):
        _, _, _, header, inner, trailer = parser.parse(contents[at:])
        found.append(contents[at:at + len(header) + len(inner) + len(trailer)])
        at += len(found[-1])
    return found


def edit(blob, path, change):
    """blob (one DER element) with the contents of the element at path
    replaced by change(contents), and the lengths around it made anew."""
    class_, method, tag, _, contents, _ = parser.parse(blob)
    if path:
        parts = elements(contents)
        parts[path[0]] = edit(parts[path[0]], path[1:], change)
        contents = b"".join(parts)
    else:
        contents = change(contents)
    return parser.emit(class_, method, tag, contents)


def span(blob, path):
    """(start, end): where the element at path lies in blob."""
    start = 0
    for index in path:
        _, _, _, header, contents, _ = parser.parse(blob[start:])
        start += len(header)
        for element in elements(contents)[:index]:
            start += len(element)
    _, _, _, header, contents, trailer = parser.parse(blob[start:])
    return start, start + len(header) + len(contents) + len(trailer)


def part(blob, path):
    """The encoding of the element at path in blob."""
    for index in path:
        blob = elements(parser.parse(blob)[4])[index]
    return blob


def replace(blob, path, encoding):
    """blob with the element at path replaced by encoding."""
    parent, index = path[:-1], path[-1]

    def change(contents):
        parts = elements(contents)
        parts[index] = encoding
        return b"".join(parts)
    return edit(blob, parent, change)


def with_certificates(blob, path, certificates, first=True):
    """blob with the cryptography certificates added to the certificate set
    at path (CERTIFICATES or TOKEN_CERTIFICATES), before those it holds
    (first) or after them: no signature covers a set, so anyone may add to it."""
    added = b"".join(c.public_bytes(Encoding.DER) for c in certificates)
    return edit(blob, path, lambda contents: added + contents if first else contents + added)


def signature(data):
    """The signature of the PE image data."""
    return pe.Image(data).signature()


def attached(data, blob):
    """The PE image data with its signature replaced by blob, as a signing
    tool puts one: in one certificate table entry, padded to 8 bytes."""
    image = pe.Image(data)
    unsigned = data[:image.certificate_offset] if image.signed() else data
    unsigned = (unsigned[:image.certificate_entry] + bytes(8)
                + unsigned[image.certificate_entry + 8:])
    blob += bytes(-len(blob) % 8)
    return pe.with_certificate_table(unsigned, struct.pack("<IHH", 8 + len(blob), 0x200, 2) + blob)


def signed_attributes_bytes(attributes):
    """What a SignerInfo's signature is over: its attributes as a SET OF
    (RFC 5652 5.4), not as their [0] IMPLICIT field."""
    return b"\x31" + cms.CMSAttributes(attributes).dump()[1:]


def sign(key, data, algorithm="rsa"):
    if algorithm == "ecdsa":
        return key.sign(data, ec.ECDSA(hashes.SHA256()))
    return key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def token(signature_value, authority, key, chain=(), gen_time=None, by_key_identifier=False,
          tst_info=None, digest_algorithm=None, signature_algorithm=None, binding=None):
    """An RFC 3161 token (DER) for the signature whose value is
    signature_value, signed by key, whose certificate authority (a
    cryptography certificate) it carries with those of chain, as openssl ts
    makes one: with an ESS signing-certificate attribute. gen_time (default
    now) may be DER bytes of a GeneralizedTime, for times datetime cannot
    hold; tst_info(DER) -> DER changes the time-stamp information before it
    is signed; digest_algorithm replaces each of the token's digest
    algorithm identifiers, signature_algorithm its signer's; binding(the
    authority's asn1crypto certificate, those of chain) -> a list of
    attributes replaces its ESS signing-certificate attribute."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    info = tsp.TSTInfo({
        "version": "v1", "policy": "1.2.3.4.1",
        "message_imprint": {"hash_algorithm": {"algorithm": "sha256"},
                            "hashed_message": hashlib.sha256(signature_value).digest()},
        "serial_number": secrets.randbits(64), "gen_time": now}).dump()
    if isinstance(gen_time, bytes):
        info = replace(info, [4], gen_time)
    elif gen_time is not None:
        info = replace(info, [4], core.GeneralizedTime(gen_time).dump())
    if tst_info:
        info = tst_info(info)
    certificate = x509.Certificate.load(authority.public_bytes(Encoding.DER))
    digest = digest_algorithm or algos.DigestAlgorithm({"algorithm": "sha256"})
    attributes = [
        {"type": "content_type", "values": ["tst_info"]},
        {"type": "message_digest", "values": [hashlib.sha256(info).digest()]},
    ]
    if binding is None:
        attributes.append({"type": "signing_certificate_v2", "values": [{"certs": [
            {"cert_hash": hashlib.sha256(certificate.dump()).digest()}]}]})
    else:
        attributes += binding(certificate, [x509.Certificate.load(c.public_bytes(Encoding.DER))
                                            for c in chain])
    if by_key_identifier:
        sid = cms.SignerIdentifier({"subject_key_identifier": certificate.key_identifier})
    else:
        sid = cms.SignerIdentifier({"issuer_and_serial_number": {
            "issuer": certificate.issuer, "serial_number": certificate.serial_number}})
    signer = cms.SignerInfo({
        "version": "v3" if by_key_identifier else "v1", "sid": sid,
        "digest_algorithm": digest, "signed_attrs": attributes,
        "signature_algorithm": signature_algorithm or {"algorithm": "rsassa_pkcs1v15"},
        "signature": sign(key, signed_attributes_bytes(attributes))})
    return cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData({
        "version": "v3", "digest_algorithms": [digest],
        "encap_content_info": {"content_type": "tst_info",
                               "content": core.ParsableOctetString(info)},
        "certificates": [certificate] + [x509.Certificate.load(c.public_bytes(Encoding.DER))
                                         for c in chain],
        "signer_infos": [signer]})}).dump()


def with_token(blob, made):
    """blob (a time-stamped signature) with its token replaced by
    made(signature value), which no signature covers."""
    signer = cms.SignerInfo.load(part(blob, SIGNER_INFO))
    return replace(blob, TOKEN, made(signer["signature"].native))


def resigned(blob, key, change):
    """blob with its SignerInfo's authenticated attributes changed by
    change(list of asn1crypto attributes) -> list, and signed anew by key
    (RSA), all else as it was written."""
    signer = cms.SignerInfo.load(part(blob, SIGNER_INFO))
    attributes = change([attribute.copy() for attribute in signer["signed_attrs"]])
    field = cms.CMSAttributes(attributes)
    field = parser.emit(2, 1, 0, parser.parse(field.dump())[4])
    blob = replace(blob, SIGNER_INFO + [3], field)
    return replace(blob, SIGNER_INFO + [5], core.OctetString(
        sign(key, signed_attributes_bytes(attributes))).dump())


def countersignature(signature_value, authority, key, signing_time=None):
    """A legacy countersignature (PKCS #9, 1.2.840.113549.1.9.6) of the
    signature whose value is signature_value, as signtool's /t has one
    written: a SignerInfo of authority's (a cryptography certificate, which
    the signature's own set would carry) over the digest of that value,
    with a signing time (default now)."""
    certificate = x509.Certificate.load(authority.public_bytes(Encoding.DER))
    moment = signing_time or datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    attributes = [
        {"type": "content_type", "values": ["data"]},
        {"type": "signing_time", "values": [cms.Time({"utc_time": moment})]},
        {"type": "message_digest", "values": [hashlib.sha256(signature_value).digest()]},
    ]
    return cms.SignerInfo({
        "version": "v1", "sid": {"issuer_and_serial_number": {
            "issuer": certificate.issuer, "serial_number": certificate.serial_number}},
        "digest_algorithm": {"algorithm": "sha256"}, "signed_attrs": attributes,
        "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
        "signature": sign(key, signed_attributes_bytes(attributes))})


def with_unauthenticated(blob, change):
    """blob with its SignerInfo's unauthenticated attributes changed by
    change(signature value, list of asn1crypto attributes) -> list, which
    no signature covers."""
    signer = cms.SignerInfo.load(part(blob, SIGNER_INFO))
    attributes = change(signer["signature"].native,
                        [a.copy() for a in signer["unsigned_attrs"] or []])
    encoded = parser.emit(2, 1, 1, parser.parse(cms.CMSAttributes(attributes).dump())[4])
    fields = elements(parser.parse(part(blob, SIGNER_INFO))[4])
    if len(fields) == 7:
        return replace(blob, SIGNER_INFO + [6], encoded)
    return edit(blob, SIGNER_INFO, lambda contents: contents + encoded)
