"""Public keys and the signature values they check: a certificate's key and
its kind, and whether a signature value is a key's (RSA PKCS #1 v1.5, or
ECDSA), over a certificate (signed_by) or over a SignerInfo's signed
attributes (signs_its_attributes)."""

from typing import Any

from asn1crypto import cms, x509
from cryptography import x509 as cx509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from . import structures


def public_key(certificate: x509.Certificate) -> Any:
    """The cryptography public key of an asn1crypto certificate; ValueError
    when cryptography cannot read the certificate."""
    return cx509.load_der_x509_certificate(certificate.dump()).public_key()


def key_kind(key: object) -> str:
    """The kind of a cryptography public key, as structures names them."""
    return structures.RSA if isinstance(key, rsa.RSAPublicKey) else structures.EC


def verify_signature(key: object, signature: bytes, data: bytes,
                     hash_algorithm: hashes.HashAlgorithm) -> bool:
    """Whether signature is key's over data (RSA PKCS #1 v1.5, or ECDSA);
    False for a key of another kind."""
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), hash_algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(hash_algorithm))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def signs_its_attributes(key: object, signer_info: cms.SignerInfo) -> bool:
    """Whether the asn1crypto SignerInfo's signature is key's, with SHA-256,
    over its signed attributes, encoded as a SET OF and not as the [0] that
    holds them in the SignerInfo (RFC 5652 5.4)."""
    signed_bytes = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    return verify_signature(key, signer_info["signature"].native, signed_bytes, hashes.SHA256())


def signed_by(child: x509.Certificate, issuer: x509.Certificate) -> bool:
    """Whether the asn1crypto certificate child carries issuer's signature."""
    if child.issuer != issuer.subject:
        return False
    try:
        parsed = cx509.load_der_x509_certificate(child.dump())
        digest = parsed.signature_hash_algorithm
        # One that takes no digest (Ed25519, Ed448) is none that RSA or ECDSA signs with.
        if digest is None:
            return False
        return verify_signature(public_key(issuer), parsed.signature,
                                parsed.tbs_certificate_bytes, digest)
    except (ValueError, UnsupportedAlgorithm):
        return False
