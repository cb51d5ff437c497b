"""An RFC 3161 time stamp of a signature: a token whose imprint is the
SHA-256 of that very signature, from an authority that leads to the trusted
roots and is trusted for time stamping there. openssl ts checks the token's
signature, the authority's chain and its extended key usage."""

import hashlib

from ..certificates import subject
from ..errors import Unsound
from .parse import readable


def check(token, signer_info, trust, revocation):
    """The time of token (an asn1crypto ContentInfo) for signer_info's
    signature, and its authority's name, once it verifies; else Unsound."""
    with readable():
        token.native  # parses it whole
    if token["content_type"].native != "signed_data":
        raise Unsound("its time stamp is not a signed token")
    signed = token["content"]
    content = signed["encap_content_info"]
    if content["content_type"].native != "tst_info":
        raise Unsound("its time stamp holds no time-stamp information")
    info = content["content"].parsed
    imprint = info["message_imprint"]
    if imprint["hash_algorithm"]["algorithm"].native != "sha256":
        raise Unsound("its time stamp's imprint is %s, not SHA-256"
                      % imprint["hash_algorithm"]["algorithm"].native)
    token_digests = {a["algorithm"].native for a in signed["digest_algorithms"]}
    token_digests |= {i["digest_algorithm"]["algorithm"].native for i in signed["signer_infos"]}
    if token_digests != {"sha256"}:
        raise Unsound("its time stamp is signed with digest %s, not SHA-256"
                      % ", ".join(sorted(token_digests - {"sha256"})))
    digest = hashlib.sha256(signer_info["signature"].native).digest()
    if imprint["hashed_message"].native != digest:
        raise Unsound("its time stamp is for another signature")
    moment = info["gen_time"].native
    token_file = trust.write("token.der", token.dump())
    if not trust.openssl("ts", "-verify", "-token_in", "-in", token_file, "-digest",
                         digest.hex(), "-CAfile", trust.roots_file,
                         "-attime", str(int(moment.timestamp()))):
        raise Unsound("its time stamp does not verify (its authority is not trusted"
                      " for time stamping, or the token is not whole)")
    certificates = [c.chosen for c in signed["certificates"] or [] if c.name == "certificate"]
    sid = signed["signer_infos"][0]["sid"]
    authority = next((c for c in certificates if c.issuer == sid.chosen["issuer"]
                      and c.serial_number == sid.chosen["serial_number"].native), None) \
        if sid.name == "issuer_and_serial_number" else None
    if authority is not None:
        revocation.check(trust.chain(authority, certificates))
    return moment, subject(authority.subject) if authority else "an unnamed authority"
