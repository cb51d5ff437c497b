"""Certificates as the chain reads and names them: PEM files, the one way a
name is written (/CN=.../O=..., as OpenSSL writes it on one line), the one way
a moment is written, and the one rule for a certificate that may sign code,
which tools/release applies before it signs and the signature check after;
the signing certificate of a PKCS#12 file or of a PEM chain, the one reading
of a password or PIN file, and, for a key kept in a token, that the
certificate is that key's."""

import datetime
from typing import Any, Iterable, List, Optional

from asn1crypto import pem, x509
from cryptography import x509 as cx509
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from .errors import ChainError, Unsound

SHORT_NAMES = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST",
               "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.5": "serialNumber",
               "1.2.840.113549.1.9.1": "emailAddress"}
BEGIN, END = b"-----BEGIN CERTIFICATE-----", b"-----END CERTIFICATE-----"


def subject(name: x509.Name) -> str:
    """An asn1crypto name as OpenSSL writes it on one line: /CN=.../O=..."""
    parts = []
    for rdn in name.chosen:
        for attribute in rdn:
            key = SHORT_NAMES.get(attribute["type"].dotted, attribute["type"].dotted)
            parts.append("/%s=%s" % (key, attribute["value"].native))
    return "".join(parts) or "(no subject)"


def utc(moment: datetime.datetime) -> str:
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def utc_time(thing: object, name: str) -> Optional[datetime.datetime]:
    """cryptography's time attribute name of thing, with its time zone: newer
    versions name it name_utc and warn about the plain one, older ones have
    only the plain one, in UTC without a zone."""
    if hasattr(thing, name + "_utc"):
        return getattr(thing, name + "_utc")
    value = getattr(thing, name)
    return value and value.replace(tzinfo=datetime.timezone.utc)


def read_certificates(path: str) -> List[x509.Certificate]:
    """Every PEM certificate in the file at path, as asn1crypto certificates
    (none when it holds none); ChainError when it cannot be read or a
    certificate in it is malformed. The last one needs no newline after it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise ChainError("%s: %s" % (path, error.strerror))
    found: List[x509.Certificate] = []
    at = data.find(BEGIN)
    while at >= 0:
        end = data.find(END, at)
        if end < 0:
            break
        block = data[at:end + len(END)] + b"\n"
        try:
            found.append(x509.Certificate.load(pem.unarmor(block)[2]))
            found[-1].native  # parses it whole
        except (ValueError, TypeError):
            raise ChainError("%s: a certificate in it is malformed" % path)
        at = data.find(BEGIN, end)
    return found


def pem_text(certificates: Iterable[x509.Certificate]) -> bytes:
    return b"".join(pem.armor("CERTIFICATE", c.dump()) for c in certificates)


def code_signing_problem(certificate: cx509.Certificate, moment: datetime.datetime
                         ) -> Optional[str]:
    """None when the cryptography certificate may sign code at moment, else
    why not, as words: its code_usage_problem, else its validity_problem."""
    return code_usage_problem(certificate) or validity_problem(certificate, moment)


def code_usage_problem(certificate: cx509.Certificate) -> Optional[str]:
    """None when the cryptography certificate's usages allow code signing,
    else why not, as words.

    It must name codeSigning among its extended key usages, and, when it has
    the KeyUsage extension, allow digitalSignature there: RFC 5280 (4.2.1.3)
    limits a key to the usages that extension names, an Authenticode
    signature is a digital signature in its terms, and the CA/Browser Forum's
    Baseline Requirements for Code Signing Certificates (7.1.2.3) require
    digitalSignature in every code-signing certificate; Windows' chain engine
    refuses a signer's key used beyond its KeyUsage."""
    try:
        extensions = certificate.extensions
    except ValueError:
        return "its extensions are malformed"
    usages: Iterable[cx509.ObjectIdentifier]
    try:
        usages = extensions.get_extension_for_class(cx509.ExtendedKeyUsage).value
    except cx509.ExtensionNotFound:
        usages = []
    try:
        key_usage = extensions.get_extension_for_class(cx509.KeyUsage).value
    except cx509.ExtensionNotFound:
        key_usage = None
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        return "it has no codeSigning extended key usage"
    if key_usage is not None and not key_usage.digital_signature:
        return "its key usage does not allow digital signatures"
    return None


def validity_problem(certificate: cx509.Certificate, moment: datetime.datetime
                     ) -> Optional[str]:
    """None when the cryptography certificate is valid at moment, else why
    not ("it expired on ...", "it is not valid until ...")."""
    start = utc_time(certificate, "not_valid_before")
    end = utc_time(certificate, "not_valid_after")
    # A certificate's times are always there.
    assert start is not None and end is not None
    if moment < start:
        return "it is not valid until %s" % utc(start)
    if moment > end:
        return "it expired on %s" % utc(end)
    return None


def asn1(certificate: cx509.Certificate) -> x509.Certificate:
    """The asn1crypto form of a cryptography certificate."""
    return x509.Certificate.load(certificate.public_bytes(Encoding.DER))


def read_secret(path: str) -> bytes:
    """The password or PIN in the file at path: its first line, without its
    line end, as osslsigncode -readpass reads it. OSError when the file
    cannot be read."""
    with open(path, "rb") as f:
        return f.read().split(b"\n", 1)[0].rstrip(b"\r")


def pkcs12_may_sign(pkcs12_file: str, password_file: Optional[str] = None) -> str:
    """The subject of the certificate that goes with the key in pkcs12_file
    (its password the first line of password_file), when it may sign code
    now (may_sign); else Unsound, saying why."""
    password = None
    try:
        if password_file is not None:
            password = read_secret(password_file)
        with open(pkcs12_file, "rb") as f:
            data = f.read()
    except OSError as error:
        raise ChainError("cannot read %s: %s" % (error.filename, error.strerror))
    try:
        key, certificate, _ = pkcs12.load_key_and_certificates(data, password)
    except ValueError:
        raise Unsound(f"{pkcs12_file} is not a PKCS#12 file, or its password is not the one given")
    if key is None or certificate is None:
        raise Unsound(f"{pkcs12_file} does not hold a key with its certificate")
    return may_sign(certificate)


def may_sign(certificate: cx509.Certificate) -> str:
    """The subject of the cryptography certificate when it may sign code
    now; else Unsound, saying why."""
    name = subject(asn1(certificate).subject)
    problem = code_signing_problem(certificate, datetime.datetime.now(datetime.timezone.utc))
    if problem:
        raise Unsound(f"the certificate of {name} cannot sign code: {problem}")
    return name


def leaf_certificate(path: str, setting: str) -> cx509.Certificate:
    """The signing certificate (cryptography's) of the PEM chain in the file
    at path, which holds it first, then its issuers; ChainError, naming the
    setting, when it holds none."""
    found = read_certificates(path)
    if not found:
        raise ChainError(f"{setting}: {path} holds no PEM certificate.")
    return cx509.load_der_x509_certificate(found[0].dump())


def same_key(certificate: cx509.Certificate, public_key: Any, where: str) -> None:
    """Unsound unless the cryptography certificate is of public_key (the key
    found where says, as words): a certificate of another key would sign
    nothing that verifies."""
    def spki(key: Any) -> bytes:
        return key.public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
    if spki(certificate.public_key()) != spki(public_key):
        raise Unsound(f"the certificate of {subject(asn1(certificate).subject)} is not of the"
                      f" {where}: its public key is another")
