"""Authenticode's own ASN.1 structures, which asn1crypto lacks, and the
object identifiers that a signature's parts are known by."""

from asn1crypto import algos, core
from asn1crypto import parser as der
from asn1crypto import tsp

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
LEGACY_COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
# Signature algorithms a release's signatures may use: RSA (the digest being
# named apart), SHA-256 with RSA, and ECDSA with SHA-256.
SIGNATURE_ALGORITHMS = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", "1.2.840.10045.4.3.2"}
DIGEST_NAMES = {"sha256": "SHA-256", "sha1": "SHA-1", "md5": "MD5"}


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcSpOpusInfo(core.Sequence):
    """The signer's description of what it signs: its program name, and a link."""
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", core.Any, {"explicit": 1, "optional": True})]


def indirect_data(encap_content_info):
    """The SpcIndirectDataContent that a signature signs, and its DER. The
    content is [0] EXPLICIT SpcIndirectDataContent, PKCS #7's way, so it is
    read from the explicit tag's contents. asn1crypto raises ValueError or
    TypeError when it is malformed."""
    signed_der = der.parse(encap_content_info["content"].dump())[4]
    indirect = SpcIndirectDataContent.load(signed_der)
    indirect["message_digest"].native  # parses the digest whole
    indirect["data"]["type"].native
    return indirect, signed_der

# Importing tsp is what makes asn1crypto read a time-stamp token's content as
# a TSTInfo; this names it so that the import is seen to be used.
TST_INFO = tsp.TSTInfo
