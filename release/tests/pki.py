#!/usr/bin/python3
"""The tests' one maker of throw-away certificates, with python3-cryptography.

A PKI lives in a folder: each certificate NAME as NAME.pem, its key as
NAME.key (PEM, encrypted with the password in the folder's key-password,
which osslsigncode -readpass and openssl -passin file: read).

    pki.py FOLDER cert NAME SUBJECT [--issuer NAME] [--ca] [--key-of NAME]
                       [--key-usage USAGE,...|none] [--eku [critical,]PURPOSE,...]
                       [--crl URL] [--ocsp URL] [--from TIME --until TIME | --days N]
    pki.py FOLDER fork NAME OF ISSUER [--key-id HEX] [--from TIME --until TIME]
    pki.py FOLDER crl ISSUER OUT [--revoke NAME...]
    pki.py FOLDER pkcs12 NAME OUT [--password-file FILE]
    pki.py FOLDER password FILE

cert makes a certificate (self-signed without --issuer; SUBJECT as
/CN=.../O=...; TIME as YYYYMMDDHHMMSSZ; USAGE as in openssl's keyUsage, e.g.
digitalSignature; PURPOSE codeSigning, timeStamping or serverAuth); fork a
certificate of OF's subject and public key, a CA issued by ISSUER, as a
forger makes one from OF's public certificate alone (no key is written: it
is OF's); crl the
issuer's revocation list, DER; pkcs12 a PKCS#12 file of the key, the
certificate and its issuers, encrypted with the first line of FILE, or with
none; password a file of a fresh random password."""

import argparse
import datetime
import os
import secrets
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import AuthorityInformationAccessOID, ExtendedKeyUsageOID, NameOID

NAMES = {"CN": NameOID.COMMON_NAME, "O": NameOID.ORGANIZATION_NAME,
         "OU": NameOID.ORGANIZATIONAL_UNIT_NAME, "C": NameOID.COUNTRY_NAME}
PURPOSES = {"codeSigning": ExtendedKeyUsageOID.CODE_SIGNING,
            "timeStamping": ExtendedKeyUsageOID.TIME_STAMPING,
            "serverAuth": ExtendedKeyUsageOID.SERVER_AUTH}
USAGES = {"digitalSignature": "digital_signature", "nonRepudiation": "content_commitment",
          "keyEncipherment": "key_encipherment", "dataEncipherment": "data_encipherment",
          "keyAgreement": "key_agreement", "keyCertSign": "key_cert_sign", "cRLSign": "crl_sign"}


def parse_name(text):
    """/CN=A/O=B as an x509.Name, in that order."""
    parts = [part.split("=", 1) for part in text.split("/")[1:]]
    return x509.Name([x509.NameAttribute(NAMES[key], value) for key, value in parts])


def valid(certificate, name):
    """A validity bound of a cryptography certificate, with its time zone
    (newer versions name it NAME_utc, older ones have only the plain one)."""
    return getattr(certificate, name + "_utc", None) or getattr(certificate, name).replace(
        tzinfo=datetime.timezone.utc)


def moment(text):
    return datetime.datetime.strptime(text, "%Y%m%d%H%M%SZ").replace(tzinfo=datetime.timezone.utc)


class PKI:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.password_file = self.path("key-password")
        if not os.path.exists(self.password_file):
            password(self.password_file)
        with open(self.password_file, "rb") as f:
            self.key_password = f.read().split(b"\n")[0]

    def path(self, name):
        return os.path.join(self.folder, name)

    def certificate(self, name):
        with open(self.path(name + ".pem"), "rb") as f:
            return x509.load_pem_x509_certificate(f.read())

    def key(self, name):
        with open(self.path(name + ".key"), "rb") as f:
            return serialization.load_pem_private_key(f.read(), self.key_password)

    def cert(self, name, subject, issuer=None, ca=False, key_of=None, key_usage=None,
             eku=None, crl=None, start=None, end=None, days=2, ocsp=None, public_key=None,
             key_identifier=None, path_length=None, extensions=()):
        """Makes certificate name (of public_key when given, a key kept
        elsewhere, so no NAME.key is written); subject as /CN=... or an
        x509.Name; key_usage a list of openssl's names (None:
        digitalSignature, or keyCertSign and cRLSign for a CA; [] for no
        extension); eku a list of purposes, "critical" among them to mark it;
        crl the URL of its revocation list, ocsp that of an OCSP responder;
        key_identifier its subject key identifier (bytes), by default its
        key's; path_length a CA's path length constraint; extensions more
        (extension value, critical) pairs. A certificate with an issuer
        names that issuer's key identifier, as a CA writes it."""
        key = None
        if public_key is None:
            key = (self.key(key_of) if key_of
                   else rsa.generate_private_key(public_exponent=65537, key_size=2048))
            with open(self.path(name + ".key"), "wb") as f:
                f.write(key.private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                    serialization.BestAvailableEncryption(self.key_password)))
            public_key = key.public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        start = start or now - datetime.timedelta(minutes=5)
        end = end or now + datetime.timedelta(days=days)
        subject = subject if isinstance(subject, x509.Name) else parse_name(subject)
        if issuer:
            issuer_name, signing_key = self.certificate(issuer).subject, self.key(issuer)
        else:
            issuer_name, signing_key = subject, key
        identifier = (x509.SubjectKeyIdentifier(key_identifier) if key_identifier
                      else x509.SubjectKeyIdentifier.from_public_key(public_key))
        builder = (x509.CertificateBuilder()
                   .subject_name(subject).issuer_name(issuer_name)
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=path_length),
                                  critical=ca)
                   .add_extension(identifier, critical=False))
        if issuer:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                    self.certificate(issuer).extensions.get_extension_for_class(
                        x509.SubjectKeyIdentifier).value), critical=False)
        if key_usage is None:
            key_usage = ["keyCertSign", "cRLSign"] if ca else ["digitalSignature"]
        if key_usage:
            flags = {field: False for field in USAGES.values()}
            flags.update({USAGES[usage]: True for usage in key_usage})
            builder = builder.add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False,
                                                          **flags), critical=True)
        if eku:
            purposes = [PURPOSES[p] for p in eku if p != "critical"]
            builder = builder.add_extension(x509.ExtendedKeyUsage(purposes),
                                            critical="critical" in eku)
        if crl:
            builder = builder.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                [x509.UniformResourceIdentifier(crl)], None, None, None)]), critical=False)
        if ocsp:
            builder = builder.add_extension(x509.AuthorityInformationAccess([x509.AccessDescription(
                AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier(ocsp))]),
                critical=False)
        for value, critical in extensions:
            builder = builder.add_extension(value, critical=critical)
        certificate = builder.sign(signing_key, hashes.SHA256())
        with open(self.path(name + ".pem"), "wb") as f:
            f.write(certificate.public_bytes(serialization.Encoding.PEM))
        return self.path(name + ".pem")

    def fork(self, name, of, issuer, key_identifier=None, start=None, end=None):
        """Makes certificate name, a fork of certificate of: its exact
        subject and public key, a CA issued by issuer (a root of the
        forger's own), with no extended key usage and no revocation list;
        key_identifier and the validity (start, end) as cert's. It needs
        no secret of of's: its public certificate is enough."""
        made = self.certificate(of)
        return self.cert(name, made.subject, issuer=issuer, ca=True,
                         public_key=made.public_key(), key_identifier=key_identifier,
                         start=start, end=end)

    def twin(self, name, of, signer, eku=None):
        """Makes certificate name: certificate of as it is, its issuer's
        name, serial number, subject, key and extensions (its extended key
        usage replaced by eku, when given), but signed by signer's key, as
        a forger signs a look-alike of another's certificate."""
        made = self.certificate(of)
        builder = (x509.CertificateBuilder()
                   .subject_name(made.subject).issuer_name(made.issuer)
                   .public_key(made.public_key()).serial_number(made.serial_number)
                   .not_valid_before(valid(made, "not_valid_before"))
                   .not_valid_after(valid(made, "not_valid_after")))
        for extension in made.extensions:
            value = extension.value
            if eku and isinstance(value, x509.ExtendedKeyUsage):
                value = x509.ExtendedKeyUsage([PURPOSES[p] for p in eku])
            builder = builder.add_extension(value, critical=extension.critical)
        certificate = builder.sign(self.key(signer), hashes.SHA256())
        with open(self.path(name + ".pem"), "wb") as f:
            f.write(certificate.public_bytes(serialization.Encoding.PEM))
        return self.path(name + ".pem")

    def crl(self, issuer, out, revoke=()):
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateRevocationListBuilder()
                   .issuer_name(self.certificate(issuer).subject)
                   .last_update(now - datetime.timedelta(minutes=5))
                   .next_update(now + datetime.timedelta(days=2)))
        for name in revoke:
            builder = builder.add_revoked_certificate(
                x509.RevokedCertificateBuilder()
                .serial_number(self.certificate(name).serial_number)
                .revocation_date(now - datetime.timedelta(minutes=1)).build())
        crl = builder.sign(self.key(issuer), hashes.SHA256())
        with open(out, "wb") as f:
            f.write(crl.public_bytes(serialization.Encoding.DER))
        return out

    def pkcs12(self, name, out, password_file=None):
        """A PKCS#12 file of name's key, certificate and issuers up to its root."""
        certificate, chain = self.certificate(name), []
        at = certificate
        while at.issuer != at.subject:
            # The certificates this PKI made are those with a key beside them.
            at = next(self.certificate(other[:-4]) for other in sorted(os.listdir(self.folder))
                      if other.endswith(".key") and
                      self.certificate(other[:-4]).subject == at.issuer)
            chain.append(at)
        if password_file:
            with open(password_file, "rb") as f:
                encryption = serialization.BestAvailableEncryption(f.read().split(b"\n")[0])
        else:
            encryption = serialization.NoEncryption()
        with open(out, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(
                name.encode(), self.key(name), certificate, chain or None, encryption))
        return out


def password(path):
    """Writes a fresh random password to the file at path, readable by its owner alone."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(secrets.token_hex(16) + "\n")
    return path


def main(arguments):
    parser = argparse.ArgumentParser(prog="pki.py")
    parser.add_argument("folder")
    modes = parser.add_subparsers(dest="mode", required=True)
    cert = modes.add_parser("cert")
    cert.add_argument("name")
    cert.add_argument("subject")
    cert.add_argument("--issuer")
    cert.add_argument("--ca", action="store_true")
    cert.add_argument("--key-of")
    cert.add_argument("--key-usage")
    cert.add_argument("--eku")
    cert.add_argument("--crl")
    cert.add_argument("--ocsp")
    cert.add_argument("--from", dest="start", type=moment)
    cert.add_argument("--until", dest="end", type=moment)
    cert.add_argument("--days", type=float, default=2)
    fork = modes.add_parser("fork")
    fork.add_argument("name")
    fork.add_argument("of")
    fork.add_argument("issuer")
    fork.add_argument("--key-id", type=bytes.fromhex)
    fork.add_argument("--from", dest="start", type=moment)
    fork.add_argument("--until", dest="end", type=moment)
    crl = modes.add_parser("crl")
    crl.add_argument("issuer")
    crl.add_argument("out")
    crl.add_argument("--revoke", nargs="*", default=[])
    bundle = modes.add_parser("pkcs12")
    bundle.add_argument("name")
    bundle.add_argument("out")
    bundle.add_argument("--password-file")
    secret = modes.add_parser("password")
    secret.add_argument("file")
    arguments = parser.parse_args(arguments)
    if arguments.mode == "password":
        password(arguments.file)
        return 0
    pki = PKI(arguments.folder)
    if arguments.mode == "cert":
        usage = arguments.key_usage
        pki.cert(arguments.name, arguments.subject, arguments.issuer, arguments.ca,
                 arguments.key_of, None if usage is None else [] if usage == "none"
                 else usage.split(","), arguments.eku and arguments.eku.split(","),
                 arguments.crl, arguments.start, arguments.end, arguments.days, arguments.ocsp)
    elif arguments.mode == "fork":
        pki.fork(arguments.name, arguments.of, arguments.issuer, arguments.key_id,
                 arguments.start, arguments.end)
    elif arguments.mode == "crl":
        pki.crl(arguments.issuer, arguments.out, arguments.revoke)
    else:
        pki.pkcs12(arguments.name, arguments.out, arguments.password_file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
