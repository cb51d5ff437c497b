"""Signatures made wrong by hand for the tests, each in one way: DER edited
in place at a part named by its path (the index of each element on the way
down from the outermost), lengths made anew, and the result put on an image
as a signing tool puts it.

Paths in an Authenticode signature as osslsigncode makes it:

    []                  ContentInfo
    [1, 0]              its SignedData (inside [0] EXPLICIT)
    SIGNER_INFO         the SignedData's one SignerInfo
    SIGNER_INFO + [6, 0, 1, 0]
                        the time-stamp token in its first unauthenticated attribute
"""

import struct

from asn1crypto import parser

from notice_release import pe

SIGNED_DATA = [1, 0]
SIGNER_INFO = SIGNED_DATA + [4, 0]
TOKEN = SIGNER_INFO + [6, 0, 1, 0]
# An element that no field of any of these structures reads: an OCTET STRING.
EXTRA = parser.emit(0, 0, 4, b"hidden bytes")


def elements(contents):
    """The encodings of the DER elements that contents holds, in order."""
    found, at = [], 0
    while at < len(contents):
        _, _, _, header, inner, trailer = parser.parse(contents[at:])
        found.append(contents[at:at + len(header) + len(inner) + len(trailer)])
        at += len(found[-1])
    return found


def edit(blob, path, change):
    """blob (one DER element) with the contents of the element at path
    replaced by change(contents), and the lengths around it made anew."""
    class_, method, tag, _, contents, _ = parser.parse(blob)
    if path:
        parts = elements(contents)
        parts[path[0]] = edit(parts[path[0]], path[1:], change)
        contents = b"".join(parts)
    else:
        contents = change(contents)
    return parser.emit(class_, method, tag, contents)


def part(blob, path):
    """The encoding of the element at path in blob."""
    for index in path:
        blob = elements(parser.parse(blob)[4])[index]
    return blob


def replace(blob, path, encoding):
    """blob with the element at path replaced by encoding."""
    parent, index = path[:-1], path[-1]

    def change(contents):
        parts = elements(contents)
        parts[index] = encoding
        return b"".join(parts)
    return edit(blob, parent, change)


def signature(data):
    """The signature of the PE image data."""
    return pe.Image(data).signature()


def attached(data, blob):
    """The PE image data with its signature replaced by blob, as a signing
    tool puts one: in one certificate table entry, padded to 8 bytes."""
    image = pe.Image(data)
    unsigned = data[:image.certificate_offset] if image.signed() else data
    unsigned = (unsigned[:image.certificate_entry] + bytes(8)
                + unsigned[image.certificate_entry + 8:])
    blob += bytes(-len(blob) % 8)
    return pe.with_certificate_table(unsigned, struct.pack("<IHH", 8 + len(blob), 0x200, 2) + blob)
