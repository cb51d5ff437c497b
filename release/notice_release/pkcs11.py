"""A signing key that stays in a PKCS#11 token or HSM, as tools/release
reaches it before osslsigncode signs with it: the key's RFC 7512 URI read
and held to what the release takes, and the token asked, in this process
through Debian's python3-pykcs11, whether the module loads, the token and
the key are there, the PIN opens it, and which public key the key has.

Each of these fails with its own reason before anything is signed, as
osslsigncode ends every failure alike (255) and prints the whole URI in its
messages. The PIN is read from its file and given to the module alone:
never to a command line, an environment, a log or a message."""

import urllib.parse
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from asn1crypto import core
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from .certificates import read_secret
from .errors import ChainError, Unsound

# The URI's path attributes that name a token or its slot, as the token's and
# slot's own fields (CK_TOKEN_INFO, CK_SLOT_INFO) hold them.
TOKEN_FIELDS = {"token": "label", "manufacturer": "manufacturerID", "serial": "serialNumber",
                "model": "model"}
SLOT_FIELDS = {"slot-description": "slotDescription", "slot-manufacturer": "manufacturerID"}
LIBRARY_FIELDS = {"library-description": "libraryDescription",
                  "library-manufacturer": "manufacturerID"}
KNOWN = {*TOKEN_FIELDS, *SLOT_FIELDS, *LIBRARY_FIELDS, "slot-id", "library-version",
         "object", "id", "type"}
# The PIN's own attributes, which the release refuses wherever they are.
PIN_ATTRIBUTES = ("pin-value", "pin-source")
LOCKS = ("Most tokens lock after a few wrong PINs, so it was tried once and not again;"
         " put the right PIN in SIGN_PASSWORD_FILE before the next release.")


@dataclass
class Uri:
    attributes: Dict[str, bytes]    # the path's attributes, decoded: name -> bytes

    def text(self, name: str) -> Optional[str]:
        value = self.attributes.get(name)
        return None if value is None else value.decode("utf-8", errors="replace")


def parse_uri(text: str) -> Uri:
    """The key's URI as a Uri; ChainError (naming the setting, never showing
    the URI, which may hold what it must not) when it is not one the release
    takes: a pkcs11: URI of path attributes that name one private key, by
    object= or id=, and no PIN, module or other query attribute."""
    if not text.startswith("pkcs11:"):
        raise ChainError("SIGN_PKCS11_URI is not a PKCS#11 URI (pkcs11:...).")
    lowered = urllib.parse.unquote(text, errors="replace").lower()
    if any(name in lowered for name in PIN_ATTRIBUTES):
        raise ChainError("SIGN_PKCS11_URI holds a PIN (pin-value or pin-source), which would"
                         " show on osslsigncode's command line and in its messages; the URI is"
                         " not shown here. Take it out, and put the PIN in the file that"
                         " SIGN_PASSWORD_FILE names.")
    path, _, query = text[len("pkcs11:"):].partition("?")
    if query:
        raise ChainError("SIGN_PKCS11_URI has query attributes (after '?'); the release takes"
                         " the module from SIGN_PKCS11_MODULE and the PIN from"
                         " SIGN_PASSWORD_FILE, so give the path attributes alone.")
    attributes: Dict[str, bytes] = {}
    for part in filter(None, path.split(";")):
        name, equals, value = part.partition("=")
        if not equals or name not in KNOWN:
            raise ChainError("SIGN_PKCS11_URI: %r is not a path attribute of a PKCS#11 URI"
                             " that the release reads." % name[:40])
        if name in attributes:
            raise ChainError("SIGN_PKCS11_URI names %s twice." % name)
        attributes[name] = urllib.parse.unquote_to_bytes(value)
    uri = Uri(attributes)
    if "object" not in attributes and "id" not in attributes:
        raise ChainError("SIGN_PKCS11_URI names no key: give its object= (label) or id=.")
    kind, slot_id = uri.text("type"), uri.text("slot-id")
    if kind is not None and kind != "private":
        raise ChainError("SIGN_PKCS11_URI names a %s object; the signing key is type=private."
                         % kind[:20])
    if slot_id is not None and not slot_id.isdigit():
        raise ChainError("SIGN_PKCS11_URI: slot-id is not a number.")
    return uri


def read_pin(path: str) -> bytes:
    """The PIN in the file at path (certificates.read_secret). ChainError (2)
    when the file cannot be read."""
    try:
        return read_secret(path)
    except OSError as error:
        raise ChainError("SIGN_PASSWORD_FILE: cannot read %s: %s" % (path, error.strerror))


def describe(uri: Uri) -> str:
    """The token and key as words, for messages: the URI's names, no PIN."""
    token = ", ".join("%s %s" % (name, uri.text(name)) for name in ("token", "serial")
                      if name in uri.attributes) or "any token"
    key = " ".join(filter(None, (uri.text("object") and "%r" % uri.text("object"),
                                 "id %s" % uri.attributes["id"].hex() if "id" in uri.attributes
                                 else None)))
    return "key %s on %s" % (key, token)


def trimmed(value: object) -> object:
    return value.rstrip(" \x00") if isinstance(value, str) else value


def token_public_key(module: str, uri: Uri, pin: bytes) -> Any:
    """The public key (a cryptography key) of the one private key that uri
    names, on the one token that it names, read through module after
    logging in with pin. Unsound, with its reason, for a module that cannot
    be loaded, no such token or key, or more than one, a locked token or a
    wrong PIN (tried once); ChainError when python3-pykcs11 is missing."""
    PyKCS11 = pykcs11()
    what = describe(uri)
    library = PyKCS11.PyKCS11Lib()
    try:
        library.load(module)
    except PyKCS11.PyKCS11Error:
        raise Unsound("SIGN_PKCS11_MODULE: %s cannot be loaded as a PKCS#11 module." % module)
    try:
        check_library(library.getInfo(), uri, module)
        slot, token = named_token(library, uri, module, what)
        return session_key(PyKCS11, library, slot, token, uri, pin, what)
    except PyKCS11.PyKCS11Error as error:
        raise Unsound("The module %s failed (%s) while the %s was looked for."
                      % (module, error, what))
    finally:
        del library


def pykcs11() -> Any:
    """The PyKCS11 module of python3-pykcs11, which the release asks the
    token with (imported only then); ChainError when it is not installed."""
    try:
        import PyKCS11
    except ImportError:
        raise ChainError("python3-pykcs11, which the release asks the token with, is not"
                         " installed.")
    return PyKCS11


def check_library(info: Any, uri: Uri, module: str) -> None:
    """Unsound unless the module's library information (CK_INFO) is what
    uri's library attributes say."""
    for name, field in LIBRARY_FIELDS.items():
        if name in uri.attributes and trimmed(getattr(info, field)) != uri.text(name):
            raise Unsound("The module %s is not the one SIGN_PKCS11_URI names (its %s is %r)."
                          % (module, name, trimmed(getattr(info, field))))


def names_token(uri: Uri, slot: int, token: Any, slot_info: Any) -> bool:
    """Whether the token (its CK_TOKEN_INFO) in slot (its number and
    CK_SLOT_INFO) is one that uri names: every token and slot attribute of
    uri holds for it."""
    slot_id = uri.text("slot-id")
    return all(trimmed(getattr(token, field)) == uri.text(name)
               for name, field in TOKEN_FIELDS.items() if name in uri.attributes) and \
        all(trimmed(getattr(slot_info, field)) == uri.text(name)
            for name, field in SLOT_FIELDS.items() if name in uri.attributes) and \
        (slot_id is None or int(slot_id) == slot)


def named_token(library: Any, uri: Uri, module: str, what: str) -> Tuple[int, Any]:
    """(slot, CK_TOKEN_INFO) of the one token present in library that uri
    names; Unsound when there is none, or more than one."""
    slots: List[Tuple[int, Any]] = []
    for slot in library.getSlotList(tokenPresent=True):
        token = library.getTokenInfo(slot)
        if names_token(uri, slot, token, library.getSlotInfo(slot)):
            slots.append((slot, token))
    if not slots:
        raise Unsound("The module %s has no token that SIGN_PKCS11_URI names (%s)."
                      % (module, what))
    if len(slots) > 1:
        raise Unsound("SIGN_PKCS11_URI names %d tokens of the module %s; name one with"
                      " token= or serial=." % (len(slots), module))
    return slots[0]


def session_key(PyKCS11: Any, library: Any, slot: int, token: Any, uri: Uri,
                pin: bytes, what: str) -> Any:
    """The public key of the private key that uri names, read in a session
    of the token (its CK_TOKEN_INFO) in slot, logged in with pin where the
    token asks for a login, once; the session ended after. Unsound for a
    locked token, said before any try."""
    label = trimmed(token.label)
    if token.flags & PyKCS11.CKF_USER_PIN_LOCKED:
        raise Unsound(locked(label))
    login_required = token.flags & PyKCS11.CKF_LOGIN_REQUIRED
    session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    try:
        if login_required:
            log_in(PyKCS11, session, pin, label)
        try:
            return key_of(PyKCS11, session, uri, label, what)
        finally:
            if login_required:
                session.logout()
    finally:
        session.closeSession()


def locked(label: object) -> str:
    """Why a locked token is refused, as words."""
    return ("The token %r is locked: its PIN was given wrongly too often. Its owner must unlock"
            " it (with its security officer's PIN)." % label)


def log_in(PyKCS11: Any, session: Any, pin: bytes, label: object) -> None:
    """Logs session (of the token label) in with pin, once; Unsound, saying
    why, when the token refuses it: a wrong PIN is never tried again."""
    try:
        session.login(pin)
    except PyKCS11.PyKCS11Error as error:
        if error.value == PyKCS11.CKR_PIN_LOCKED:
            raise Unsound(locked(label))
        if error.value in (PyKCS11.CKR_PIN_INCORRECT, PyKCS11.CKR_PIN_LEN_RANGE,
                           PyKCS11.CKR_PIN_INVALID):
            raise Unsound("The PIN in SIGN_PASSWORD_FILE is not the PIN of the token %r. %s"
                          % (label, LOCKS))
        raise Unsound("The token %r refused the login (%s)." % (label, error))


def private_key(PyKCS11: Any, session: Any, uri: Uri, label: object, what: str) -> Any:
    """The one private key on the token label (its open session) that uri
    names, by object= (its label) or id=; Unsound when there is none, or
    more than one."""
    template: List[Tuple[Any, object]] = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
    if "object" in uri.attributes:
        template.append((PyKCS11.CKA_LABEL, uri.text("object")))
    if "id" in uri.attributes:
        template.append((PyKCS11.CKA_ID, uri.attributes["id"]))
    keys = session.findObjects(template)
    if not keys:
        raise Unsound("The token %r holds no private key that SIGN_PKCS11_URI names (%s)."
                      % (label, what))
    if len(keys) > 1:
        raise Unsound("The token %r holds %d private keys that SIGN_PKCS11_URI names (%s);"
                      " name one by id= as well." % (label, len(keys), what))
    return keys[0]


def key_of(PyKCS11: Any, session: Any, uri: Uri, label: object, what: str) -> Any:
    """The public key of the private key that uri names, from the public key
    object beside it (the same id, or label), or for RSA from the private
    key's own modulus and exponent."""
    key = private_key(PyKCS11, session, uri, label, what)
    key_type, key_id, key_label = session.getAttributeValue(
        key, [PyKCS11.CKA_KEY_TYPE, PyKCS11.CKA_ID, PyKCS11.CKA_LABEL])
    partner: List[Tuple[Any, object]] = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)]
    partner.append((PyKCS11.CKA_ID, bytes(key_id)) if key_id else (PyKCS11.CKA_LABEL, key_label))
    public = session.findObjects(partner)
    if key_type == PyKCS11.CKK_RSA:
        source = public[0] if len(public) == 1 else key
        modulus, exponent = session.getAttributeValue(
            source, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT], allAsBinary=True)
        return rsa.RSAPublicNumbers(int.from_bytes(bytes(exponent), "big"),
                                    int.from_bytes(bytes(modulus), "big")).public_key()
    if key_type == PyKCS11.CKK_EC and len(public) == 1:
        params, point = session.getAttributeValue(
            public[0], [PyKCS11.CKA_EC_PARAMS, PyKCS11.CKA_EC_POINT], allAsBinary=True)
        return ec_key(bytes(params), bytes(point))
    raise Unsound("The token %r holds no public key beside the %s to compare with SIGN_CERT's."
                  % (label, what))


CURVES = {"1.2.840.10045.3.1.7": ec.SECP256R1(), "1.3.132.0.34": ec.SECP384R1(),
          "1.3.132.0.35": ec.SECP521R1()}


def ec_key(params: bytes, point: bytes) -> ec.EllipticCurvePublicKey:
    """An EC public key from a token's CKA_EC_PARAMS (a named curve's OID)
    and CKA_EC_POINT (the point in an OCTET STRING, as PKCS#11 says; some
    modules give it bare)."""
    try:
        curve = CURVES.get(core.ObjectIdentifier.load(params).dotted)
    except ValueError:
        curve = None
    if curve is None:
        raise Unsound("The token's key is on a curve that the release does not know.")
    try:
        point = core.OctetString.load(point, strict=True).native
    except ValueError:
        pass    # a bare point
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(curve, point)
    except ValueError:
        raise Unsound("The token's public key is not a point of its curve.")

