"""The rules a signature and its time stamp must keep, each in one place;
the checks (policy, timestamp) apply them and name what they find. Each
*_problem function answers None when the rule is kept, else what is wrong,
as words for a reason.

    other_digests                  SHA-256, the one digest a signature or a time stamp names
    SINGLE_ATTRIBUTES, once_only   attributes that may appear once (RFC 5652 11)
    version_problem                SignedData's and SignerInfo's version numbers
    algorithm_problem              algorithm identifiers, as their definitions write them
    path_usage_problem             extended key usage along a path (Windows' chain engine)
    path_problem                   validity along a path, and each issuer's constraints (RFC 5280)
    time_stamping_problem          a time-stamp authority's own certificate (RFC 3161 2.3)
    time_problem                   a time stamp's date: from 1990 to now and a clock's skew
    binding_problem                the ESS binding of a token to its authority (RFC 5035, 5816)
    unauthenticated_problem        the unauthenticated attributes a signature may carry

The rule for a certificate that may sign code is certificates.code_signing_problem
(its code_usage_problem and validity_problem), as tools/release applies it too."""

import datetime
import hashlib
from typing import Dict, Iterable, List, Optional, Set

from asn1crypto import algos, cms, x509

from asn1crypto import core
from cryptography import x509 as cx509
from cryptography.x509.oid import ExtendedKeyUsageOID

from ..certificates import subject, utc, validity_problem
from ..errors import Unsound
from .der import MALFORMED
from .structures import (CONTENT_TYPE, DIGEST_NAMES, LEGACY_COUNTERSIGNATURE,
                         MESSAGE_DIGEST, NESTED_SIGNATURE, RFC3161_TIME_STAMP, RSA,
                         SIGNATURE_ALGORITHMS, SIGNING_CERTIFICATE, SIGNING_CERTIFICATE_V2,
                         SIGNING_TIME, SPC_SP_OPUS_INFO, SPC_STATEMENT_TYPE)

# The one digest a release's signatures and their time stamps use, by
# asn1crypto's name.
DIGEST = "sha256"


def other_digests(names: Iterable[str]) -> Set[str]:
    """The digest algorithms among names (asn1crypto's names) other than
    SHA-256: each that a signature or its time stamp names must be SHA-256."""
    return {name for name in names if name != DIGEST}


# The authenticated attributes that may appear once only (RFC 5652 11.1-11.3
# for content type, message digest and signing time; Authenticode's own two
# are single-valued as signing tools write them), by the names reasons use.
SINGLE_ATTRIBUTES = {CONTENT_TYPE: "content-type", MESSAGE_DIGEST: "message-digest",
                     SIGNING_TIME: "signing-time", SPC_SP_OPUS_INFO: "SpcSpOpusInfo",
                     SPC_STATEMENT_TYPE: "SpcStatementType"}


def algorithm_problem(identifier: algos.AlgorithmIdentifier, kind: str) -> Optional[str]:
    """None when the asn1crypto AlgorithmIdentifier is one a release uses as
    kind ("digest", or the key kind RSA or EC that a signature algorithm
    must fit, RFC 5652 5.3), written as its definition says: SHA-256 and the
    RSA ones with NULL or no parameters (RFC 4055 2.1, RFC 4056), ECDSA with
    none (RFC 5758 3.2). Else what is wrong, as words."""
    oid = identifier["algorithm"].dotted
    parameters = identifier["parameters"]
    allowed: tuple
    if kind == "digest":
        if other_digests([identifier["algorithm"].native]):
            return "names digest %s, not SHA-256" % DIGEST_NAMES.get(
                identifier["algorithm"].native, identifier["algorithm"].native)
        allowed = (core.Void, core.Null)
    else:
        if oid not in SIGNATURE_ALGORITHMS:
            return "names %s, which a release does not use" % identifier["algorithm"].native
        if SIGNATURE_ALGORITHMS[oid] != kind:
            return "names %s, which does not fit its %s key" % (
                identifier["algorithm"].native, kind)
        allowed = (core.Void, core.Null) if kind == RSA else (core.Void,)
    if not isinstance(parameters, allowed) and not (
            isinstance(parameters, core.Any) and parameters.dump() == core.Null().dump()
            and core.Null in allowed):
        return "has parameters where %s has none" % identifier["algorithm"].native
    return None


def once_only(attributes: cms.CMSAttributes, whose: str) -> None:
    """Unsound when an attribute that may appear once (
    SINGLE_ATTRIBUTES) appears twice among the asn1crypto attributes, or
    holds more than one value; whose names the part they are of in the
    reason ("" for the signature's own)."""
    seen = set()
    for attribute in attributes:
        oid = attribute["type"].dotted
        name = SINGLE_ATTRIBUTES.get(oid)
        if name is None:
            continue
        if oid in seen:
            raise Unsound("its %sauthenticated attribute %s appears twice, which RFC 5652"
                          " allows once" % (whose, name))
        seen.add(oid)
        if len(attribute["values"]) != 1:
            raise Unsound("its %sauthenticated attribute %s holds %d values, not one"
                          % (whose, name, len(attribute["values"])))


def version_problem(signed: cms.SignedData, expected: str, whose: str) -> Optional[str]:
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


# Extended key usages by the names OpenSSL gives them.
PURPOSES = {"1.3.6.1.5.5.7.3.1": "serverAuth", "1.3.6.1.5.5.7.3.2": "clientAuth",
            "1.3.6.1.5.5.7.3.3": "codeSigning", "1.3.6.1.5.5.7.3.4": "emailProtection",
            "1.3.6.1.5.5.7.3.8": "timeStamping", "1.3.6.1.5.5.7.3.9": "OCSPSigning",
            "2.5.29.37.0": "anyExtendedKeyUsage"}
CODE_SIGNING, TIME_STAMPING = "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.8"
# The purposes a path is judged for, as reasons name them.
USES = {CODE_SIGNING: "code signing", TIME_STAMPING: "time stamping"}


def path_usage_problem(path: List[x509.Certificate], purpose: str) -> Optional[str]:
    """None when every certificate of path (asn1crypto certificates, leaf
    first) that has the extended key usage extension names purpose (a
    dotted OID), else which one does not, as words.

    This is the rule of Windows' CryptoAPI chain engine, which Authenticode
    applies for code signing and for time stamping: the usages valid for a
    path are the intersection of those of its certificates that carry the
    extension, and the purpose must be among them. RFC 5280 (4.2.1.12)
    defines the extension for the end entity and leaves its meaning in a
    CA certificate to the application; openssl verify without a purpose
    checks none, and OpenSSL 3.0 has no code-signing purpose."""
    for certificate in path:
        usages = certificate.extended_key_usage_value
        if usages is None:
            continue
        names = [usage.dotted for usage in usages]
        if purpose not in names:
            return "%s limits its extended key usage to %s, without %s" % (
                subject(certificate.subject),
                ", ".join(PURPOSES.get(name, name) for name in names) or "none",
                PURPOSES[purpose])
    return None


def path_problem(path: List[x509.Certificate], moment: datetime.datetime) -> Optional[str]:
    """None when each certificate of path (asn1crypto certificates, leaf
    first, its root last) is valid at moment and each one after the first
    may sign the one before it: a CA by its basic constraints, with
    keyCertSign when it has the KeyUsage extension, and no more CAs below
    it than its path length constraint allows (RFC 5280 4.2.1.3, 4.2.1.9,
    6.1.4; self-issued ones are not counted). Else which one does not, as
    words. openssl verify checks these too, on the same path; here they
    are named."""
    try:
        for index, certificate in enumerate(path):
            name = subject(certificate.subject)
            problem = validity_problem(cx509.load_der_x509_certificate(certificate.dump()),
                                       moment)
            if problem:
                return "%s is not valid then (%s)" % (name, problem)
            if index == 0:
                continue
            constraints = certificate.basic_constraints_value
            if constraints is None or not constraints["ca"].native:
                return "%s is not a CA (its basic constraints do not say so)" % name
            usage = certificate.key_usage_value
            if usage is not None and "key_cert_sign" not in usage.native:
                return "%s may not sign certificates (its key usage does not allow keyCertSign)" \
                    % name
            limit = constraints["path_len_constraint"].native
            below = sum(1 for other in path[1:index] if not other.self_issued)
            if limit is not None and below > limit:
                return "%s allows %d CAs below it, and the path has %d" % (name, limit, below)
    except MALFORMED as error:
        return "a certificate of it cannot be read (%s)" % (str(error).splitlines() or
                                                            [repr(error)])[0]
    return None


def time_stamping_problem(certificate: cx509.Certificate) -> Optional[str]:
    """None when the cryptography certificate may sign time stamps: its
    extended key usage is timeStamping and marked critical (RFC 3161 2.3);
    else why not."""
    try:
        extension = certificate.extensions.get_extension_for_class(cx509.ExtendedKeyUsage)
    except cx509.ExtensionNotFound:
        return "it has no timeStamping extended key usage"
    if ExtendedKeyUsageOID.TIME_STAMPING not in extension.value:
        return "it has no timeStamping extended key usage"
    if not extension.critical:
        return "its extended key usage is not marked critical, as RFC 3161 requires"
    return None


# No genuine token is dated before 1990 (RFC 3161 is of 2001), nor after the
# moment it is checked; a clock may be off by CLOCK_SKEW, no more.
EARLIEST = datetime.datetime(1990, 1, 1, tzinfo=datetime.timezone.utc)
CLOCK_SKEW = datetime.timedelta(minutes=5)


def time_problem(moment: object, written: str, now: datetime.datetime) -> Optional[str]:
    """Why a time stamp dated moment (as asn1crypto reads a GeneralizedTime;
    written, its text) cannot be genuine when checked at now, or None."""
    if not isinstance(moment, datetime.datetime) or moment < EARLIEST:
        return "its time stamp is dated %s, before 1990" % written
    if moment > now + CLOCK_SKEW:
        return ("its time stamp is dated %s, after now (%s) by more than a clock may be"
                " off (%d minutes)" % (utc(moment), utc(now), CLOCK_SKEW.seconds // 60))
    return None


# The digests an ESS certificate identifier may name: SigningCertificate's
# is SHA-1 by its definition (RFC 2634 5.4); SigningCertificateV2's is named,
# SHA-256 when left out (RFC 5035 5.4.1.1).
ESS_DIGESTS = {"sha1": hashlib.sha1, "sha256": hashlib.sha256, "sha384": hashlib.sha384,
               "sha512": hashlib.sha512}


# The ESS signing-certificate attributes, by the names reasons use.
ESS_ATTRIBUTES = {SIGNING_CERTIFICATE: "signing_certificate",
                  SIGNING_CERTIFICATE_V2: "signing_certificate_v2"}


def binding_problem(attributes: Dict[str, list], authority: x509.Certificate) -> Optional[str]:
    """None when the asn1crypto token attributes (values by type, as
    parse.attribute_values gives them) bind the token to the asn1crypto
    certificate authority: each ESS signing-certificate attribute present
    (SigningCertificate and SigningCertificateV2; RFC 5816 allows both) names
    it by its FIRST
    identifier, whose digest is of its certificate and whose issuer and
    serial number, when given, are its own. The identifiers after the first
    name other certificates (of the authority's chain or its attributes,
    RFC 5035 5.4.1.1) and need not be in its chain: they are not read."""
    found = [(name, attributes[oid]) for oid, name in ESS_ATTRIBUTES.items()
             if oid in attributes]
    if not found:
        return "it names no certificate of its authority (no ESS signing-certificate attribute)"
    for name, values in found:
        if len(values) != 1 or not len(values[0]["certs"]):
            return "its %s attribute does not hold one value with an identifier" % name
        first = values[0]["certs"][0]
        algorithm = first["hash_algorithm"]["algorithm"].native \
            if name == ESS_ATTRIBUTES[SIGNING_CERTIFICATE_V2] else "sha1"
        if algorithm not in ESS_DIGESTS:
            return "its %s names its authority by a digest %s" % (name, algorithm)
        if first["cert_hash"].native != ESS_DIGESTS[algorithm](authority.dump()).digest():
            return "the first identifier of its %s attribute is not of its authority's" \
                " certificate" % name
        issuer_serial = first["issuer_serial"]
        if not isinstance(issuer_serial, core.Void) and not (
                issuer_serial["serial_number"].native == authority.serial_number and any(
                    general.name == "directory_name" and general.chosen == authority.issuer
                    for general in issuer_serial["issuer"])):
            return "the first identifier of its %s attribute names another issuer or" \
                " serial number than its authority's" % name
    return None


# The unauthenticated attributes a signature may carry, by kind: its RFC
# 3161 time stamp (once), signatures nested in it, and a legacy
# countersignature (PKCS #9), which signtool's /t writes and which is not
# taken as a time stamp (see policy). Any other is refused: nothing checks
# it, and it could carry anything past a verified file.
ACCEPTED_UNAUTHENTICATED = {RFC3161_TIME_STAMP, NESTED_SIGNATURE, LEGACY_COUNTERSIGNATURE}


def unauthenticated_problem(kind: str) -> Optional[str]:
    """Why an unauthenticated attribute of kind (its dotted OID) is refused, or None."""
    if kind in ACCEPTED_UNAUTHENTICATED:
        return None
    return "it carries an unauthenticated attribute %s, which a release never carries" % kind


def not_sound(problem: Optional[str]) -> None:
    """Raises Unsound with problem when there is one."""
    if problem:
        raise Unsound(problem)


class Untrusted(Unsound):
    """A certificate that does not lead to a trusted root at the moment it
    is judged: the one failure after which the other steps of a check are
    still worth running, to show them (policy.SignatureCheck.outcomes)."""
