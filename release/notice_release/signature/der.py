"""The form a signature must have, checked: DER, each byte read by a field.

asn1crypto reads BER as well as DER and passes over elements after a
structure's last field, so a signature is taken only when each part of what
asn1crypto read from it, encoded again by the part's own structure, gives
back the very bytes it was read from (whole, der_of); a value of a type that
no structure reads is walked without a schema (walk). Where asn1crypto
cannot read a signature at all because an element is longer than the one
that holds it, overflow_problem names that element's part. MALFORMED is
what asn1crypto raises on malformed input, read_bytes the bytes it read a
value from.

The structures are asn1crypto's and Authenticode's own, which structures
tells asn1crypto when it is imported (as parse and policy do)."""

import re
from typing import Iterator, List, Optional, Type, cast

from asn1crypto import cms, core, x509
from asn1crypto.parser import emit, parse

from ..errors import Unsound


# What asn1crypto and cryptography raise on malformed input: ValueError;
# TypeError for a value of the wrong kind; KeyError where asn1crypto meets an
# open type whose identifier it does not know (a public key's algorithm).
MALFORMED = (ValueError, TypeError, KeyError)


class Unread(Exception):
    """A part of a signature that is not in DER, or holds bytes that no field
    reads; the message names the part."""


def whole(blob: bytes, what: str) -> None:
    """Unsound unless the DER blob is a ContentInfo that is exactly what its
    parser reads (see der_of); what names it in the reason."""
    try:
        if der_of(cms.ContentInfo.load(blob, strict=True)) == blob:
            return
        problem = None
    except Unread as error:
        problem = str(error)
    except MALFORMED as error:
        problem = overflow_problem(blob) or "a part of it cannot be read: %s" % (
            str(error).splitlines() or [repr(error)])[0]
    if problem is None:
        raise Unsound("%s is not in DER" % what)
    raise Unsound("%s is not in DER, or holds bytes that no field reads (%s)" % (what, problem))


# The sets whose elements are taken in the order written (see der_of).
UNORDERED_SETS = {"CertificateSet", "RevocationInfoChoices"}


def der_of(value: core.Asn1Value) -> bytes:
    """The DER of what asn1crypto read into value, part by part, each part by
    its own specification (an open type by the one its object identifier
    names; one that asn1crypto does not know is read as generic universal
    types). asn1crypto passes over elements after a structure's last field,
    and keeps BER as it was read: Unread names the first part whose bytes
    are not the DER of what was read from them. One of MALFORMED when a part
    cannot be read at all."""
    if isinstance(value, core.Void):
        return b""
    if isinstance(value, core.Any):
        # An open type whose identifier names no structure the checker has
        # (one it has is read by that structure, not as Any): judged by its
        # encoding alone.
        encoded = read_bytes(value)
        walk(encoded)
        return encoded
    if isinstance(value, core.Choice):
        return wrapped(value, der_of(value.chosen))
    name = type(value).__name__
    if isinstance(value, core.Sequence):
        if value._fields and len(value) > len(value._fields):
            raise Unread("an element after the last field of its %s" % name)
        parts = []
        for index in range(len(value)):
            child, spec = value[index], value._fields[index] if value._fields else None
            # DER leaves out a field whose value is its default: asn1crypto
            # puts the default in its place, which was read from no bytes.
            # (A default that is written after all shows as the whole's
            # bytes differing from its DER.)
            if spec and "default" in spec[2] and child.dump() == spec[1](**spec[2]).dump():
                continue
            parts.append(der_of(child))
        contents = b"".join(parts)
    elif name == "CertificateSet":
        contents = certificate_set(value)
    elif isinstance(value, core.SequenceOf):
        parts = [der_of(child) for child in value]
        # DER sorts a SET OF's elements; the certificates and revocation
        # lists that a signature carries are taken in the order written, as
        # osslsigncode 2.5 writes its chain unsorted and their order means
        # nothing. Each element must still be DER, and every byte read.
        ordered = isinstance(value, core.SetOf) and name not in UNORDERED_SETS
        contents = b"".join(sorted(parts) if ordered else parts)
    elif isinstance(value, core.ParsableOctetString) and value._parsed is not None:
        # A BIT STRING's contents begin with the count of unused bits: none.
        contents = (b"\0" if isinstance(value, core.ParsableOctetBitString) else b"") \
            + der_of(value.parsed)
    else:
        contents = value.__class__(value=value.native).contents
    method = 1 if isinstance(value, (core.Sequence, core.SequenceOf)) else 0
    encoded = wrapped(value, emit(value.class_, method, value.tag, contents))
    if encoded != read_bytes(value):
        raise Unread("its %s is not in DER" % name)
    return encoded


def certificate_set(value: cms.CertificateSet) -> bytes:
    """The contents of the asn1crypto CertificateSet value, each element
    judged as written: a certificate by its structure, any other choice (an
    attribute certificate, say, which asn1crypto may take for another of its
    alternatives and encode again with another tag) by its encoding alone.
    The elements are taken in the order written (see UNORDERED_SETS)."""
    contents = value._contents or b""
    parts = split(contents)
    for encoded in parts:
        if encoded[0] == 0x30:
            certificate = x509.Certificate.load(encoded, strict=True)
            if der_of(certificate) != encoded:
                raise Unread("its Certificate is not in DER")
        else:
            walk(encoded)
    return contents


def wrapped(value: core.Asn1Value, encoded: bytes) -> bytes:
    """encoded in value's explicit tags, if any."""
    for class_, tag in value.explicit or ():
        encoded = emit(class_, 1, tag, encoded)
    return encoded


def read_bytes(value: core.Asn1Value) -> bytes:
    """The bytes that asn1crypto read value from, as it keeps them."""
    contents = value._contents if isinstance(value, (core.Sequence, core.SequenceOf)) \
        else value.contents
    return (value._header or b"") + (contents or b"") + (value._trailer or b"")


# DER's universal types by tag: those that are always constructed, and those
# that are always primitive (DER writes no constructed string).
CONSTRUCTED = {16: "SEQUENCE", 17: "SET"}
PRIMITIVE = {1: "BOOLEAN", 2: "INTEGER", 3: "BIT STRING", 4: "OCTET STRING", 5: "NULL",
             6: "OBJECT IDENTIFIER", 10: "ENUMERATED", 12: "UTF8String", 13: "RELATIVE-OID",
             18: "NumericString", 19: "PrintableString", 20: "TeletexString",
             21: "VideotexString", 22: "IA5String", 23: "UTCTime", 24: "GeneralizedTime",
             25: "GraphicString", 26: "VisibleString", 27: "GeneralString",
             28: "UniversalString", 30: "BMPString"}
UTC_TIME = re.compile(rb"[0-9]{12}Z")
GENERALIZED_TIME = re.compile(rb"[0-9]{14}(\.[0-9]*[1-9])?Z")
DEEPEST = 64


def split(contents: bytes, depth: int = 0) -> List[bytes]:
    """The encodings of the elements that contents holds, in order; Unread
    when they are not DER elements that fill it exactly. DEPTH: how deep
    contents lies in the element that holds it."""
    parts, at = [], 0
    while at < len(contents):
        end = element(contents, at, depth)
        parts.append(contents[at:end])
        at = end
    return parts


def walk(encoded: bytes) -> None:
    """Unread unless encoded is exactly one DER element, judged without a
    schema: definite, shortest lengths and tags, each universal type
    primitive or constructed as DER writes it and its contents as DER writes
    them, a SET's elements sorted, and every byte inside an element."""
    if not encoded or element(encoded, 0, 0) != len(encoded):
        raise Unread("a value of a type it has no structure for is not one DER element")


def element(data: bytes, at: int, depth: int) -> int:
    """Where the DER element at data[at:] ends, its contents checked
    (see walk)."""
    def bad(why: str) -> Unread:
        return Unread("a value of a type it has no structure for is not in DER (%s)" % why)
    if depth > DEEPEST:
        raise bad("it nests more than %d deep" % DEEPEST)
    if at + 2 > len(data):
        raise bad("an element is cut short")
    first = data[at]
    class_, constructed, tag = first >> 6, bool(first & 0x20), first & 0x1F
    at += 1
    if tag == 0x1F:
        tag = 0
        if data[at] == 0x80:
            raise bad("a tag is not in its shortest form")
        while True:
            if at >= len(data):
                raise bad("an element is cut short")
            byte = data[at]
            tag, at = tag << 7 | byte & 0x7F, at + 1
            if not byte & 0x80:
                break
        if tag < 0x1F:
            raise bad("a tag is not in its shortest form")
    if at >= len(data):
        raise bad("an element is cut short")
    length, at = data[at], at + 1
    if length == 0x80:
        raise bad("an element has an indefinite length")
    if length > 0x80:
        count = length & 0x7F
        if count > 4 or at + count > len(data):
            raise bad("an element is longer than the one that holds it")
        length = int.from_bytes(data[at:at + count], "big")
        if data[at] == 0 or length < 0x80:
            raise bad("a length is not in its shortest form")
        at += count
    end = at + length
    if end > len(data):
        raise bad("an element is longer than the one that holds it")
    contents = data[at:end]
    if class_ == 0:
        if tag in CONSTRUCTED and not constructed or tag in PRIMITIVE and constructed:
            raise bad("its %s is %s" % ((CONSTRUCTED.get(tag) or PRIMITIVE[tag]),
                                       "constructed" if constructed else "primitive"))
        if tag not in CONSTRUCTED and tag not in PRIMITIVE:
            raise bad("it holds an element of universal tag %d" % tag)
        problem = contents_problem(tag, contents)
        if problem:
            raise bad("its %s %s" % (PRIMITIVE[tag], problem))
    if constructed:
        parts = split(contents, depth + 1)
        if class_ == 0 and tag == 17 and parts != sorted(parts):
            raise bad("its SET is not sorted")
    return end


def contents_problem(tag: int, contents: bytes) -> Optional[str]:
    """Why the contents of a primitive universal element of tag are not as
    DER writes them, or None."""
    if tag == 1 and contents not in (b"\0", b"\xff"):
        return "is not 00 or FF"
    if tag in (2, 10) and (not contents or len(contents) > 1 and (
            contents[0] == 0 and contents[1] < 0x80 or contents[0] == 0xFF and contents[1] >= 0x80)):
        return "is not in its shortest form"
    if tag == 3 and (not contents or contents[0] > 7 or len(contents) == 1 and contents[0]
                     or len(contents) > 1 and contents[-1] & ((1 << contents[0]) - 1)):
        return "has unused bits that are not zero, or too many"
    if tag == 5 and contents:
        return "is not empty"
    if tag in (6, 13) and (not contents or contents[-1] & 0x80 or any(
            byte == 0x80 and (i == 0 or not contents[i - 1] & 0x80)
            for i, byte in enumerate(contents))):
        return "is not in its shortest form"
    if tag == 23 and not UTC_TIME.fullmatch(contents):
        return "is not a UTC time as DER writes it"
    if tag == 24 and not GENERALIZED_TIME.fullmatch(contents):
        return "is not a time as DER writes it"
    return None


# Where an element runs past the one that holds it: asn1crypto reads a
# structure's fields only when asked for them, so they are asked for one by one.
def overflow_problem(blob: bytes) -> Optional[str]:
    """Words for the element of the ContentInfo blob that is longer than
    the element that holds it, or None when there is none."""
    try:
        part = overflowing_part(cms.ContentInfo.load(blob))
    except MALFORMED:
        return None
    return part and "an element (%s) is longer than the element that holds it" % part


def overflowing_part(value: core.Asn1Value) -> Optional[str]:
    """Where the asn1crypto value (read lazily from its DER) holds an
    element longer than the one that holds it, as words ("its SignerInfo's
    signature"), looked for depth first; None when it holds none."""
    if isinstance(value, core.Choice):
        value = value.chosen
    if not isinstance(value, (core.Sequence, core.SequenceOf)):
        return None
    try:
        children = [value[index] for index in range(len(value))]
    except ValueError:
        return overflowing_element(value)
    for child in children:
        found = overflowing_part(child)
        if found:
            return found
    return None


def overflowing_element(value: core.Asn1Value) -> Optional[str]:
    """The name of the element of value whose length runs past value's own
    contents: the field of a structure, matched by tags as they are read;
    None when none does."""
    contents, at, index = value._contents or b"", 0, 0
    while True:
        if at >= len(contents):
            # Every element fits: what asn1crypto could not read is another fault.
            return None
        try:
            _, _, _, header, inner, trailer = parse(contents[at:])
        except ValueError:
            break
        at += len(header) + len(inner) + len(trailer)
        index += 1
    name = type(value).__name__
    if not isinstance(value, core.Sequence) or not value._fields:
        return "an element of its %s" % name
    # Optional fields that were left out are passed over by their tags.
    for field_name, spec, params in matched_fields(contents, value._fields):
        if index == 0:
            return "its %s's %s" % (name, field_name.replace("_", " "))
        index -= 1
    return "an element of its %s" % name


def matched_fields(contents: bytes, fields: list) -> Iterator[tuple]:
    """The fields of a structure in the order its elements take them: each
    element's (class, tag) against the fields in turn, an optional field
    that does not match being left out."""
    at, remaining = 0, list(fields)
    class_: Optional[int]
    tag: Optional[int]
    while remaining:
        if at < len(contents):
            class_, tag = contents[at] >> 6, contents[at] & 0x1F
        else:
            class_ = tag = None
        while remaining:
            field = remaining.pop(0)
            wanted = field_tag(field)
            if wanted is None or wanted == (class_, tag) or "optional" not in field[2] \
                    and "default" not in field[2]:
                yield field
                break
        try:
            _, _, _, header, inner, trailer = parse(contents[at:])
            at += len(header) + len(inner) + len(trailer)
        except ValueError:
            at = len(contents)


def field_tag(field: tuple) -> Optional[tuple]:
    """The (class, tag) a field's element is written with, or None when any may be."""
    _, spec, params = field
    for key in ("implicit", "explicit"):
        if key in params:
            tag = params[key]
            return tuple(tag) if isinstance(tag, tuple) else (2, tag)
    if not isinstance(spec, type) or issubclass(spec, (core.Choice, core.Any)):
        return None
    universal = cast(Type[core.Asn1Value], spec)
    return (universal.class_, universal.tag)
