"""Chains to the trusted roots: the system's and those given, found by names
and signatures, and checked by openssl verify at a moment. openssl is judged
by its exit status alone; its files lie in a folder of the check's own."""

import functools
import hashlib
import os
import subprocess

from cryptography import x509 as cx509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from ..certificates import pem_text, read_certificates, subject
from . import structures

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


@functools.lru_cache(maxsize=None)
def system_roots():
    """The system's trusted roots, read once per process."""
    return tuple(read_certificates(SYSTEM_ROOTS)) if os.path.exists(SYSTEM_ROOTS) else ()


def public_key(certificate):
    """The cryptography public key of an asn1crypto certificate; ValueError
    when cryptography cannot read the certificate."""
    return cx509.load_der_x509_certificate(certificate.dump()).public_key()


def verify_signature(key, signature, data, hash_algorithm):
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


def signs_its_attributes(key, signer_info):
    """Whether the asn1crypto SignerInfo's signature is key's, with SHA-256,
    over its signed attributes, encoded as a SET OF and not as the [0] that
    holds them in the SignerInfo (RFC 5652 5.4)."""
    signed_bytes = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    return verify_signature(key, signer_info["signature"].native, signed_bytes, hashes.SHA256())


def key_kind(key):
    """The kind of a cryptography public key, as structures names them."""
    return structures.RSA if isinstance(key, rsa.RSAPublicKey) else structures.EC


def signed_by(child, issuer):
    """Whether the asn1crypto certificate child carries issuer's signature."""
    if child.issuer != issuer.subject:
        return False
    try:
        parsed = cx509.load_der_x509_certificate(child.dump())
        return verify_signature(public_key(issuer), parsed.signature,
                                parsed.tbs_certificate_bytes, parsed.signature_hash_algorithm)
    except (ValueError, UnsupportedAlgorithm):
        return False


class Trust:
    """The trusted roots, and openssl's checks against them, with their files
    in folder work."""

    def __init__(self, roots, work):
        self.roots, self.work = list(roots), work
        self.roots_file = self.write("roots.pem", pem_text(self.roots))

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def openssl(self, *arguments):
        """Whether the openssl command ends with status 0."""
        return subprocess.run(["openssl", *arguments], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL).returncode == 0

    def chain(self, certificate, pool):
        """The path from certificate to a root, by names and signatures."""
        path = [certificate]
        while not signed_by(path[-1], path[-1]) and len(path) < 10:
            issuer = next((c for c in pool + self.roots if signed_by(path[-1], c)), None)
            if issuer is None:
                break
            path.append(issuer)
        return path

    def trusted(self, certificate, pool, moment):
        """Whether openssl builds a chain from certificate to the roots at moment."""
        leaf = self.write("leaf.pem", pem_text([certificate]))
        untrusted = self.write("untrusted.pem", pem_text(pool + [certificate]))
        return self.openssl("verify", "-CAfile", self.roots_file, "-untrusted", untrusted,
                            "-attime", str(int(moment.timestamp())), leaf)

    def where_it_ends(self, certificate, pool):
        """Words that name where the path from certificate ends when it does
        not lead to a trusted root, so that its root can be looked up: the
        subject and SHA-256 of the last certificate found, a root that is not
        trusted here or one whose issuer the signature does not carry."""
        last = self.chain(certificate, pool)[-1]
        named = "%s (SHA-256 %s)" % (subject(last.subject),
                                     hashlib.sha256(last.dump()).hexdigest())
        if any(last.dump() == root.dump() for root in self.roots):
            return ""
        if signed_by(last, last):
            return "; its chain ends at the root %s, which is not trusted here: give it with" \
                " --ca if it is the one you trust" % named
        key_id = last.authority_key_identifier
        return "; its chain ends at %s, issued by %s%s, which the signature does not carry and" \
            " which is not trusted here: give that root with --ca if it is the one you trust" % (
                named, subject(last.issuer),
                " (key identifier %s)" % key_id.hex() if key_id else "")
