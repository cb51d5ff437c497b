"""The chain's one reader of PE images: a file read within the bound of any
release (read), its headers, sections, certificate table and its one
Authenticode entry, the header checksum and the Authenticode digest; a
certificate table put on an unsigned build as a signing tool puts it; and
where two images first differ. A readable file that is not a well-formed PE
image is NotAnImage, one larger than any release TooLarge: both Unsound
(1), saying why; a file that cannot be read is a ChainError (2)."""

import hashlib
import os
import stat
import struct
from typing import List, Optional, Tuple

from .errors import ChainError, Unsound

# The certificate table entry that signing tools make: WIN_CERT_REVISION_2_0,
# WIN_CERT_TYPE_PKCS_SIGNED_DATA.
AUTHENTICODE_ENTRY = (0x200, 2)


class NotAnImage(Unsound):
    """A readable file that is not a well-formed PE image; the message says why."""


class TooLarge(Unsound):
    """A file larger than any release (READ_LIMIT), which is not read whole;
    the message says how large."""


class Image:
    """The parts of a PE image that the release tools read, checked as it is read."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        try:
            self._read()
        except struct.error:
            raise NotAnImage("its headers are cut short")

    def _read(self) -> None:
        data = self.data
        if data[:2] != b"MZ":
            raise NotAnImage("it is not a PE image")
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotAnImage("it is not a PE image")
        count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        if magic not in (0x10B, 0x20B):
            raise NotAnImage("its optional header is malformed (magic 0x%X)" % magic)
        directories = optional + (96 if magic == 0x10B else 112)
        directory_count, = struct.unpack_from("<I", data, directories - 4)
        if directories + 8 * directory_count > optional + optional_size:
            raise NotAnImage("its data directories run past its optional header")
        self.headers_size, = struct.unpack_from("<I", data, optional + 60)
        if self.headers_size > len(data):
            raise NotAnImage("its headers run past the end of the file")
        self.checksum_offset = optional + 64
        # The certificate table is the fifth data directory; its address is a
        # file offset, not an RVA.
        self.certificate_entry = directories + 4 * 8 if directory_count > 4 else None
        self.certificate_offset, self.certificate_size = (
            struct.unpack_from("<II", data, self.certificate_entry)
            if self.certificate_entry is not None else (0, 0))

        table = optional + optional_size
        if table + 40 * count > self.headers_size:
            raise NotAnImage("its section table runs past its headers")
        self.sections: List[Tuple[int, int, str]] = []
        for i in range(count):
            entry = table + 40 * i
            name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
            raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
            if raw_size and raw_offset + raw_size > len(data):
                raise NotAnImage("section %s runs past the end of the file" % name)
            if raw_size:
                self.sections.append((raw_offset, raw_size, name))

        # (revision, type, bytes) of each entry
        self.certificates: List[Tuple[int, int, bytes]] = []
        if self.certificate_size:
            start, size = self.certificate_offset, self.certificate_size
            if start + size > len(data):
                raise NotAnImage("its certificate table runs past the end of the file")
            if any(start < offset + length for offset, length, _ in self.sections) \
                    or start < self.headers_size:
                raise NotAnImage("its certificate table overlaps its headers or sections")
            at = start
            while at < start + size:
                if at + 8 > start + size:
                    raise NotAnImage("its certificate table ends inside an entry's header")
                length, revision, kind = struct.unpack_from("<IHH", data, at)
                if length < 8 or at + length > start + size:
                    raise NotAnImage("its certificate table has an entry of a wrong length")
                self.certificates.append((revision, kind, data[at + 8:at + length]))
                at += (length + 7) // 8 * 8

    def signed(self) -> bool:
        return bool(self.certificate_size)

    def certificate_table(self) -> bytes:
        return self.data[self.certificate_offset:self.certificate_offset + self.certificate_size]

    def signature(self) -> bytes:
        """The DER of the one Authenticode signature in the certificate table,
        as a signing tool makes it: one entry, a PKCS#7 signature, at the end
        of the file, with no more than its padding behind the signature.
        Unsound when the table is anything else."""
        if not self.certificates:
            raise Unsound("it is not signed")
        if len(self.certificates) != 1:
            raise Unsound("its certificate table holds %d entries, not one" % len(self.certificates))
        revision, kind, blob = self.certificates[0]
        if (revision, kind) != AUTHENTICODE_ENTRY:
            raise Unsound("its certificate table holds no Authenticode signature")
        if self.certificate_offset + self.certificate_size != len(self.data):
            raise Unsound("bytes follow its signature, outside what it signs")
        length = der_length(blob)
        if length is None:
            raise Unsound("its signature is malformed (it does not begin with a DER header)")
        if length > len(blob):
            raise Unsound("its signature is cut short: its length field says %d bytes, its"
                          " certificate table entry (dwLength) holds %d" % (length, len(blob)))
        if len(blob) - length >= 8 or blob[length:].strip(b"\0"):
            raise Unsound("its signature entry holds bytes besides the signature")
        # The entry's padding up to the table's end (dwLength counts only the
        # entry): bytes that nothing signs or reads, so they must be zeros.
        if self.data[self.certificate_offset + 8 + len(blob):].strip(b"\0"):
            raise Unsound("its certificate table holds non-zero bytes after its signature"
                          " entry's length (dwLength), in its padding")
        return blob[:length]

    def layout(self) -> List[Tuple[int, int, str]]:
        """Named byte ranges of the image, narrowest first."""
        fields = [(self.checksum_offset, 4, "the header field CheckSum")]
        if self.certificate_entry is not None:
            fields.append((self.certificate_entry, 8, "the header entry of the certificate table"))
        sections = [(offset, length, "section " + name) for offset, length, name in self.sections]
        signature = ([(self.certificate_offset, self.certificate_size, "the signature")]
                     if self.certificate_size else [])
        return fields + sections + signature + [(0, self.headers_size, "the headers")]

    def place(self, offset: int) -> str:
        """Which region of the image the offset falls in."""
        for start, length, name in self.layout():
            if start <= offset < start + length:
                return name
        return "the overlay (bytes outside the headers and sections)"

    def authenticode_digest(self, hasher: "hashlib._Hash") -> bytes:
        """The Authenticode digest: the whole file but the CheckSum field, the
        certificate table's header entry and the table itself."""
        data, skip = self.data, [(self.checksum_offset, 4)]
        if self.certificate_entry is not None:
            skip.append((self.certificate_entry, 8))
        if self.certificate_size:
            skip.append((self.certificate_offset, self.certificate_size))
        at = 0
        for start, length in sorted(skip):
            hasher.update(data[at:start])
            at = start + length
        hasher.update(data[at:])
        return hasher.digest()


def der_length(blob: bytes) -> Optional[int]:
    """The length of the DER value that blob begins with, header included,
    as its header says (it may be more than blob holds); None when blob does
    not begin with a DER header of a definite length."""
    if len(blob) < 2 or blob[0] & 0x1F == 0x1F:
        return None
    first = blob[1]
    if first < 0x80:
        header, length = 2, first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or len(blob) < 2 + count:
            return None
        header, length = 2 + count, int.from_bytes(blob[2:2 + count], "big")
    return header + length


def checksum(data: bytes, checksum_offset: int) -> int:
    """The PE header checksum of data, whose own CheckSum field is passed over."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_offset <= 2 * i < checksum_offset + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def with_certificate_table(build: bytes, table: bytes) -> bytes:
    """The image build (unsigned) with the certificate table bytes appended, as
    a signing tool puts them: at an 8-byte boundary, named in the header, and
    the header checksum made anew."""
    image = Image(build)
    if image.certificate_entry is None:
        raise NotAnImage("it has no certificate table entry")
    data = bytearray(build + b"\0" * (-len(build) % 8))
    struct.pack_into("<II", data, image.certificate_entry, len(data), len(table))
    data += table
    struct.pack_into("<I", data, image.checksum_offset, checksum(bytes(data), image.checksum_offset))
    return bytes(data)


def first_difference(image: Image, build: bytes) -> Optional[str]:
    """None when image (an Image) holds the bytes build, else where it first
    differs from them, as words."""
    data = image.data
    if data == build:
        return None
    # The CheckSum field follows from the other bytes: a difference there is
    # named only when it is the only one.
    skip = range(image.checksum_offset, image.checksum_offset + 4)
    offset = next((i for i, (a, b) in enumerate(zip(data, build)) if a != b and i not in skip),
                  None if len(data) == len(build) else min(len(data), len(build)))
    if offset is None:
        offset = image.checksum_offset
    sizes = "" if len(data) == len(build) else \
        "; the file has %d bytes, the build %d" % (len(data), len(build))
    where = "where the file ends" if offset == len(data) else "in " + image.place(offset)
    return "offset 0x%X (%d%s), %s" % (offset, offset, sizes, where)


# Far above any release (some 19 KB): a larger file is no build of it, and is
# refused without being read whole.
READ_LIMIT = 64 << 20


def read(path: str, limit: int = READ_LIMIT) -> bytes:
    """The bytes of the regular file at path, at most LIMIT of them; ChainError
    when it cannot be read or is no regular file (a FIFO is not waited on),
    TooLarge when it holds more, which is not read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise ChainError("cannot read %s: %s" % (path, error.strerror))
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        # open() itself refuses a folder's descriptor, with no such message.
        os.close(fd)
        raise ChainError("cannot read %s: it is not a regular file" % path)
    with open(fd, "rb") as f:
        if info.st_size > limit:
            raise TooLarge("it is larger than any release (%d bytes, more than %d MiB)"
                           % (info.st_size, limit >> 20))
        try:
            data = f.read(limit + 1)
        except OSError as error:
            raise ChainError("cannot read %s: %s" % (path, error.strerror))
    if len(data) > limit:
        raise TooLarge("it is larger than any release (more than %d MiB)" % (limit >> 20))
    return data

