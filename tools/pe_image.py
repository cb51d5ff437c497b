# The project's one reader of PE images, shared by tools/pe-diff and
# tools/authenticode: the headers, the sections, the certificate table, the
# header checksum and the Authenticode digest.

import struct


class NotAnImage(Exception):
    """A readable file that is not a well-formed PE image; the message says why."""


class Image:
    """The parts of a PE image that the release tools read, checked as it is read."""

    def __init__(self, data):
        self.data = data
        try:
            self._read()
        except struct.error:
            raise NotAnImage("its headers are cut short")

    def _read(self):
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
        self.sections = []
        for i in range(count):
            entry = table + 40 * i
            name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
            raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
            if raw_size and raw_offset + raw_size > len(data):
                raise NotAnImage("section %s runs past the end of the file" % name)
            if raw_size:
                self.sections.append((raw_offset, raw_size, name))

        if self.certificate_size:
            start, size = self.certificate_offset, self.certificate_size
            if start + size > len(data):
                raise NotAnImage("its certificate table runs past the end of the file")
            if any(start < offset + length for offset, length, _ in self.sections) \
                    or start < self.headers_size:
                raise NotAnImage("its certificate table overlaps its headers or sections")
            self.certificates = []
            at = start
            while at < start + size:
                if at + 8 > start + size:
                    raise NotAnImage("its certificate table ends inside an entry's header")
                length, revision, kind = struct.unpack_from("<IHH", data, at)
                if length < 8 or at + length > start + size:
                    raise NotAnImage("its certificate table has an entry of a wrong length")
                self.certificates.append((revision, kind, data[at + 8:at + length]))
                at += (length + 7) // 8 * 8
        else:
            self.certificates = []

    def signed(self):
        return bool(self.certificate_size)

    def layout(self):
        """Named byte ranges of the image, narrowest first."""
        fields = [(self.checksum_offset, 4, "the header field CheckSum")]
        if self.certificate_entry is not None:
            fields.append((self.certificate_entry, 8, "the header entry of the certificate table"))
        sections = [(offset, length, "section " + name) for offset, length, name in self.sections]
        signature = ([(self.certificate_offset, self.certificate_size, "the signature")]
                     if self.certificate_size else [])
        return fields + sections + signature + [(0, self.headers_size, "the headers")]

    def place(self, offset):
        """Which region of the image the offset falls in."""
        for start, length, name in self.layout():
            if start <= offset < start + length:
                return name
        return "the overlay (bytes outside the headers and sections)"

    def authenticode_digest(self, hasher):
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


def checksum(data, checksum_offset):
    """The PE header checksum of data, whose own CheckSum field is passed over."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_offset <= 2 * i < checksum_offset + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def with_certificate_table(build, table):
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
