"""A SoftHSM2 token for the tests, made afresh in a folder of its own
(SOFTHSM2_CONF names its config there) and filled through python3-pykcs11,
so that no PIN is ever on a command line: a key imported from the tests'
PKI, and keys made on the token itself.

    token = Token(folder)          # initialised, its user PIN in token.pin_file
    token.import_rsa(pki.key("signer"), "imported", b"\\x01")
    public = token.generate_ec("made", b"\\x02")   # a cryptography public key"""

import os
import secrets

import pytest

MODULES = ("/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")
P256 = bytes.fromhex("06082a8648ce3d030107")


def module():
    """SoftHSM2's module; a case that makes a token declares needs("softhsm")."""
    found = next((path for path in MODULES if os.path.exists(path)), None)
    if found is None:
        pytest.fail("SoftHSM2 (Debian's softhsm2) is not installed: no token to sign with (does"
                    " the case declare needs(\"softhsm\")?)")
    return found


class Token:
    def __init__(self, folder, label="Release Token"):
        import PyKCS11
        from PyKCS11 import LowLevel as P
        self.P, self.module, self.label = P, module(), label
        os.makedirs(os.path.join(folder, "tokens"))
        self.conf = os.path.join(folder, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % os.path.join(folder, "tokens"))
        os.environ["SOFTHSM2_CONF"] = self.conf
        self.pin = secrets.token_hex(8)
        self.pin_file = os.path.join(folder, "pin")
        with open(os.open(self.pin_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.pin + "\n")
        so_pin = secrets.token_hex(8)
        library = PyKCS11.PyKCS11Lib()
        library.load(self.module)
        library.initToken(library.getSlotList()[0], so_pin, label)
        # The module is loaded only while the token is changed: the release
        # loads it too, in this process, and finalises it when done.
        del library
        self._open(lambda session: (session.login(so_pin, user_type=P.CKU_SO),
                                    session.initPin(self.pin), session.logout()))

    def _open(self, action):
        import PyKCS11
        P = self.P
        library = PyKCS11.PyKCS11Lib()
        library.load(self.module)
        session = library.openSession(library.getSlotList(tokenPresent=True)[0],
                                      P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)
        try:
            return action(session)
        finally:
            session.closeSession()
            del library

    def uri(self, **attributes):
        """The key's URI on this token: pkcs11:token=LABEL;ATTRIBUTE=VALUE...
        (a value in bytes is written byte by byte, as an id is)."""
        import urllib.parse
        attributes = {"token": self.label, **attributes}
        return "pkcs11:" + ";".join(
            "%s=%s" % (name, "".join("%%%02x" % b for b in value) if isinstance(value, bytes)
                       else urllib.parse.quote(value, safe=""))
            for name, value in attributes.items())

    def _logged_in(self, action):
        def logged_in(session):
            session.login(self.pin)
            try:
                return action(session)
            finally:
                session.logout()
        return self._open(logged_in)

    def import_rsa(self, key, label, key_id, public=True):
        """Puts a cryptography RSA private key on the token as label and key_id
        (bytes), with its public key object when public."""
        P, numbers = self.P, key.private_numbers()

        def big(n):
            return n.to_bytes((n.bit_length() + 7) // 8, "big")
        common = [(P.CKA_TOKEN, True), (P.CKA_KEY_TYPE, P.CKK_RSA), (P.CKA_LABEL, label),
                  (P.CKA_ID, key_id), (P.CKA_MODULUS, big(numbers.public_numbers.n)),
                  (P.CKA_PUBLIC_EXPONENT, big(numbers.public_numbers.e))]

        def put(session):
            session.createObject(common + [
                (P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_PRIVATE, True), (P.CKA_SENSITIVE, True),
                (P.CKA_SIGN, True), (P.CKA_PRIVATE_EXPONENT, big(numbers.d)),
                (P.CKA_PRIME_1, big(numbers.p)), (P.CKA_PRIME_2, big(numbers.q)),
                (P.CKA_EXPONENT_1, big(numbers.dmp1)), (P.CKA_EXPONENT_2, big(numbers.dmq1)),
                (P.CKA_COEFFICIENT, big(numbers.iqmp))])
            if public:
                session.createObject(common + [(P.CKA_CLASS, P.CKO_PUBLIC_KEY),
                                               (P.CKA_VERIFY, True)])
        self._logged_in(put)

    def generate_ec(self, label, key_id):
        """Makes an ECDSA P-256 key pair on the token; its public key."""
        import PyKCS11
        from asn1crypto import core
        from cryptography.hazmat.primitives.asymmetric import ec
        P = self.P
        common = [(P.CKA_TOKEN, True), (P.CKA_KEY_TYPE, P.CKK_EC), (P.CKA_LABEL, label),
                  (P.CKA_ID, key_id)]

        def make(session):
            public, _ = session.generateKeyPair(
                common + [(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_VERIFY, True),
                          (P.CKA_EC_PARAMS, P256)],
                common + [(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_PRIVATE, True),
                          (P.CKA_SENSITIVE, True), (P.CKA_SIGN, True)],
                mecha=PyKCS11.Mechanism(P.CKM_EC_KEY_PAIR_GEN))
            point, = session.getAttributeValue(public, [P.CKA_EC_POINT], allAsBinary=True)
            return core.OctetString.load(bytes(point)).native
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), self._logged_in(make))
