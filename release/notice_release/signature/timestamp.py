"""An RFC 3161 time stamp of a signature: a token whose imprint is the
SHA-256 of that very signature, dated within a sane range, from an authority
that the token carries, that is for time stamping, and that leads to the
trusted roots along a path for time stamping. openssl ts checks the token's
signature, its ESS certificate identifier and the authority's chain; the
token's own algorithm identifiers, its time and the authority's usages are
checked here first, so that each fault is named."""

import datetime
import hashlib

from asn1crypto import cms
from cryptography import x509 as cx509
from cryptography.x509.oid import ExtendedKeyUsageOID

from ..certificates import subject, utc
from ..errors import Unsound
from . import structures
from .parse import identified, once_only, readable, version_problem
from .trust import TIME_STAMPING, key_kind, public_key, usage_problem

# No genuine token is dated before 1990 (RFC 3161 is of 2001), nor after the
# moment it is checked; a clock may be off by CLOCK_SKEW, no more.
EARLIEST = datetime.datetime(1990, 1, 1, tzinfo=datetime.timezone.utc)
CLOCK_SKEW = datetime.timedelta(minutes=5)


def check(token, signer_info, trust, revocation):
    """The time of token (an asn1crypto ContentInfo, already read whole) for
    signer_info's signature, and its authority's name, once it verifies;
    else Unsound."""
    with readable("its time stamp cannot be read"):
        if token["content_type"].native != "signed_data":
            raise Unsound("its time stamp is not a signed token")
        signed = token["content"]
        content = signed["encap_content_info"]
        if content["content_type"].native != "tst_info":
            raise Unsound("its time stamp holds no time-stamp information")
        info = content["content"].parsed
        imprint = info["message_imprint"]
        signers = list(signed["signer_infos"])
        certificates = [c.chosen for c in signed["certificates"] or [] if c.name == "certificate"]
        moment = info["gen_time"].native
        # A token's content is not id-data, so its SignedData is version 3
        # (RFC 5652 5.1); its TSTInfo is version 1 (RFC 3161 2.4.2).
        problem = version_problem(signed, "v3", "its time stamp's")
        if problem is None and info["version"].native != "v1":
            problem = "its time stamp's TSTInfo is version %s, not v1" % info["version"].native
    if problem:
        raise Unsound(problem)
    if imprint["hash_algorithm"]["algorithm"].native != "sha256":
        raise Unsound("its time stamp's imprint is %s, not SHA-256"
                      % imprint["hash_algorithm"]["algorithm"].native)
    token_digests = {a["algorithm"].native for a in signed["digest_algorithms"]}
    token_digests |= {i["digest_algorithm"]["algorithm"].native for i in signers}
    if token_digests != {"sha256"}:
        raise Unsound("its time stamp is signed with digest %s, not SHA-256"
                      % ", ".join(sorted(token_digests - {"sha256"})))
    # openssl ts reads the algorithm identifiers loosely; each must be as its
    # definition writes it.
    for identifier in [imprint["hash_algorithm"], *signed["digest_algorithms"],
                       *(i["digest_algorithm"] for i in signers)]:
        problem = structures.algorithm_problem(identifier, "digest")
        if problem:
            raise Unsound("its time stamp's digest algorithm identifier %s" % problem)
    digest = hashlib.sha256(signer_info["signature"].native).digest()
    if imprint["hashed_message"].native != digest:
        raise Unsound("its time stamp is for another signature")
    if len(signers) != 1:
        raise Unsound("its time stamp has %d signers, not one" % len(signers))
    now = datetime.datetime.now(datetime.timezone.utc)
    if not isinstance(moment, datetime.datetime) or moment < EARLIEST:
        raise Unsound("its time stamp is dated %s, before 1990" % info["gen_time"].native)
    if moment > now + CLOCK_SKEW:
        raise Unsound("its time stamp is dated %s, after now (%s) by more than a clock may be"
                      " off (%d minutes)" % (utc(moment), utc(now), CLOCK_SKEW.seconds // 60))

    token_signer = signers[0]
    with readable("its time stamp's signer cannot be read"):
        once_only(token_signer["signed_attrs"] or [], "time stamp's ")
        authority = identified(token_signer["sid"], certificates)
    if authority is None:
        raise Unsound("its time stamp does not carry its authority's certificate")
    name = subject(authority.subject)
    with readable("its time stamp's authority's certificate cannot be read"):
        problem = structures.algorithm_problem(token_signer["signature_algorithm"],
                                               key_kind(public_key(authority)))
        if problem:
            raise Unsound("its time stamp's signature algorithm %s" % problem)
        problem = time_stamping_problem(cx509.load_der_x509_certificate(authority.dump()))
    if problem:
        raise Unsound("its time stamp's authority %s is not for time stamping (%s)"
                      % (name, problem))

    path = trust.chain(authority, certificates)
    problem = usage_problem(path, TIME_STAMPING)
    if problem:
        raise Unsound("its time stamp's authority's chain is not for time stamping: %s" % problem)

    token_file = trust.write("token.der", as_openssl_reads(token, authority))
    if not trust.openssl("ts", "-verify", "-token_in", "-in", token_file, "-digest",
                         digest.hex(), "-CAfile", trust.roots_file,
                         "-attime", str(int(moment.timestamp()))):
        raise Unsound("its time stamp does not verify (its authority is not trusted"
                      " for time stamping, or the token is not whole)")
    revocation.check(path)
    return moment, name


def time_stamping_problem(certificate):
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


def as_openssl_reads(token, authority):
    """The DER of token for openssl ts, which reads a signer named by its
    issuer and serial number only: a token naming its authority by subject
    key identifier (RFC 5652 allows both) is given the other form, which no
    signature covers."""
    copy = cms.ContentInfo.load(token.dump())
    signer = copy["content"]["signer_infos"][0]
    if signer["sid"].name == "issuer_and_serial_number":
        return token.dump()
    signer["sid"] = cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": authority.issuer, "serial_number": authority.serial_number}})
    return copy.dump()
