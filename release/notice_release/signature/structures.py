"""Authenticode's own ASN.1 structures, which asn1crypto lacks, and the
object identifiers that a signature's parts are known by.

Importing this module tells asn1crypto's CMS classes these structures, as
asn1crypto's own tsp module (imported here for that alone) tells them a
token's TSTInfo and its ESS signing-certificate attributes: the content that
a signature signs and the authenticated attributes that signing tools and
time-stamp authorities add are then read by their own specifications, field
by field, so that a signature can be read whole (see der.der_of)."""

import importlib
from typing import Tuple

from asn1crypto import algos, cms, core, parser

importlib.import_module("asn1crypto.tsp")

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
LEGACY_COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
# Signature algorithms a release's signatures (and their time stamps) may
# use, with the kind of key each is for: RSA (the digest being named apart),
# SHA-256 with RSA, and ECDSA with SHA-256.
RSA, EC = "RSA", "EC"
SIGNATURE_ALGORITHMS = {"1.2.840.113549.1.1.1": RSA, "1.2.840.113549.1.1.11": RSA,
                        "1.2.840.10045.4.3.2": EC}
# The digests' names as a reason gives them, by asn1crypto's names.
DIGEST_NAMES = {"sha256": "SHA-256", "sha1": "SHA-1", "md5": "MD5"}


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString), ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}),
                     ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcPeImageData(core.Sequence):
    # The flags are DEFAULT {includeResources} in Authenticode's definition,
    # yet signing tools write that very value; it is read as written.
    _fields = [("flags", core.BitString, {"optional": True}),
               ("file", SpcLink, {"explicit": 0, "optional": True})]


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]
    _oid_pair = ("type", "value")
    _oid_specs = {SPC_PE_IMAGE_DATA: SpcPeImageData}


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


class SpcSpOpusInfo(core.Sequence):
    """The signer's description of what it signs: its program name, and a link."""
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


class SetOfSpcSpOpusInfo(core.SetOf):
    _child_spec = SpcSpOpusInfo


class SpcStatementType(core.SequenceOf):
    """The purposes a signer signs for (individual or commercial code signing)."""
    _child_spec = core.ObjectIdentifier


class SetOfSpcStatementType(core.SetOf):
    _child_spec = SpcStatementType


cms.ContentInfo._oid_specs[SPC_INDIRECT_DATA] = SpcIndirectDataContent
cms.CMSAttribute._oid_specs[SPC_SP_OPUS_INFO] = SetOfSpcSpOpusInfo
cms.CMSAttribute._oid_specs[SPC_STATEMENT_TYPE] = SetOfSpcStatementType


def indirect_data(encap_content_info: cms.EncapsulatedContentInfo
                  ) -> Tuple[SpcIndirectDataContent, bytes]:
    """The SpcIndirectDataContent that a signature signs, and its DER. The
    content is [0] EXPLICIT SpcIndirectDataContent, PKCS #7's way, so it is
    read from the explicit tag's contents. asn1crypto raises ValueError or
    TypeError when it is malformed."""
    signed_der = parser.parse(encap_content_info["content"].dump())[4]
    indirect = SpcIndirectDataContent.load(signed_der)
    indirect["message_digest"].native  # parses the digest whole
    indirect["data"]["type"].native
    return indirect, signed_der
