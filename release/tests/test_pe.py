"""The PE reader (notice_release.pe): its verdicts on damaged images and on
files it does not read, the one Authenticode entry of the certificate table,
and where two images first differ."""

import os
import re
import struct

import pytest

from notice_release import pe
from notice_release.errors import ChainError, Unsound


def read(path):
    with open(path, "rb") as f:
        return f.read()


def changed(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def pe_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0]


DAMAGE = [
    pytest.param(lambda d: b"ZM" + d[2:], "it is not a PE image", id="no MZ"),
    pytest.param(lambda d: changed(d, pe_offset(d), "<I", 0), "it is not a PE image", id="no PE"),
    pytest.param(lambda d: d[:pe_offset(d) + 10], "its headers are cut short",
                 id="cut in the headers"),
    pytest.param(lambda d: changed(d, pe_offset(d) + 24, "<H", 0x999),
                 "its optional header is malformed (magic 0x999)", id="a wrong magic"),
    pytest.param(lambda d: changed(d, pe_offset(d) + 24 + 92, "<I", 100),
                 "its data directories run past its optional header", id="too many directories"),
    pytest.param(lambda d: changed(d, pe_offset(d) + 24 + 60, "<I", len(d) + 1),
                 "its headers run past the end of the file", id="headers past the end"),
    pytest.param(lambda d: changed(d, pe_offset(d) + 6, "<H", 200),
                 "its section table runs past its headers", id="too many sections"),
    pytest.param(lambda d: d[:len(d) // 2], r"section \S+ runs past the end of the file",
                 id="truncated"),
]


@pytest.mark.parametrize("damage, reason", DAMAGE)
def test_damaged_images_are_named(reference, damage, reason):
    with pytest.raises(pe.NotAnImage) as refused:
        pe.Image(damage(read(reference.exe)))
    assert re.fullmatch(reason.replace("(", r"\(").replace(")", r"\)"), str(refused.value))


def with_entries(build, *entries, after=b""):
    """build with a certificate table of entries (revision, type, bytes)."""
    table = b""
    for revision, kind, blob in entries:
        entry = struct.pack("<IHH", 8 + len(blob), revision, kind) + blob
        table += entry + bytes(-len(entry) % 8)
    return pe.with_certificate_table(build, table) + after


@pytest.fixture(scope="session")
def blob(fixtures):
    return pe.Image(read(fixtures.path("signed"))).signature()


TABLES = [
    pytest.param(lambda b, s: b, "it is not signed", id="unsigned"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s), (0x200, 2, s)),
                 "its certificate table holds 2 entries, not one", id="two entries"),
    pytest.param(lambda b, s: with_entries(b, (0x100, 1, s)),
                 "its certificate table holds no Authenticode signature", id="an X.509 entry"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s + bytes(8))),
                 "its signature entry holds bytes besides the signature", id="8 more bytes"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s + b"x")),
                 "its signature entry holds bytes besides the signature", id="a byte besides"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s[:-1])),
                 "its signature is cut short: its length field says {said} bytes, its"
                 " certificate table entry (dwLength) holds {holds}", id="a signature cut short"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s[:-100])),
                 "its signature is cut short: its length field says {said} bytes, its"
                 " certificate table entry (dwLength) holds {holds}", id="a signature cut short by 100 bytes"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, b"\x30\x84\x80\0\0\0" + s[4:])),
                 "its signature is cut short: its length field says 2147483654 bytes, its"
                 " certificate table entry (dwLength) holds {holds}", id="a 2 GiB length field"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, b"\x30\x80" + s[4:])),
                 "its signature is malformed (it does not begin with a DER header)",
                 id="an indefinite length"),
    pytest.param(lambda b, s: padded(with_entries(b, (0x200, 2, s + bytes(1 - len(s) % 8 // 7)))),
                 "its certificate table holds non-zero bytes after its signature entry's length"
                 " (dwLength), in its padding", id="a byte in the padding after dwLength"),
    pytest.param(lambda b, s: with_entries(b, (0x200, 2, s), after=bytes(8)),
                 "bytes follow its signature, outside what it signs", id="bytes after the table"),
]


def padded(data):
    """data with the last byte of its certificate table's padding set."""
    image = pe.Image(data)
    assert len(image.certificates[0][2]) % 8, "an entry with padding after it"
    return data[:-1] + b"\x01"


@pytest.mark.parametrize("make, reason", TABLES)
def test_the_certificate_table_holds_one_signature(reference, blob, make, reason):
    data = make(read(reference.exe), blob)
    with pytest.raises(Unsound) as refused:
        pe.Image(data).signature()
    if "{" in reason:
        # The signature's length as it says, and what its entry holds.
        entry = pe.Image(data).certificates[0][2]
        reason = reason.format(said=pe.der_length(entry), holds=len(entry))
    assert str(refused.value) == reason


def test_the_signature_is_read_whole(reference, blob):
    assert pe.Image(with_entries(read(reference.exe), (0x200, 2, blob))).signature() == blob


def test_attach_puts_the_signature_back_as_signed(reference, fixtures):
    """The signed fixture's table on the unsigned build is the signed file."""
    signed = pe.Image(read(fixtures.path("signed")))
    attached = pe.with_certificate_table(read(reference.exe), signed.certificate_table())
    assert attached == signed.data
    assert pe.first_difference(signed, attached) is None
    assert pe.first_difference(signed, read(reference.exe)).startswith("offset 0x")


def test_signed_and_sections(reference, fixtures):
    assert pe.Image(read(fixtures.path("signed"))).signed()
    assert not pe.Image(read(reference.exe)).signed()
    sections = pe.Image(read(reference.exe)).sections
    names = [name for _, _, name in sections]
    assert names[:1] == [".text"] and ".rsrc" in names
    assert all(offset + size <= os.path.getsize(reference.exe) for offset, size, _ in sections)


def flipped(data, offset):
    data = bytearray(data)
    data[offset] ^= 0xFF
    return bytes(data)


def test_first_difference(reference):
    build = read(reference.exe)
    image = pe.Image(build)
    text = next(s for s in image.sections if s[2] == ".text")
    middle = text[0] + text[1] // 2
    assert pe.first_difference(image, build) is None
    assert pe.first_difference(pe.Image(flipped(build, middle)), build) == \
        "offset 0x%X (%d), in section .text" % (middle, middle)
    # The CheckSum is named only when nothing else differs.
    assert pe.first_difference(pe.Image(flipped(build, image.checksum_offset)), build) == \
        "offset 0x%X (%d), in the header field CheckSum" % ((image.checksum_offset,) * 2)
    both = flipped(flipped(build, image.checksum_offset), middle)
    assert "in section .text" in pe.first_difference(pe.Image(both), build)
    assert pe.first_difference(image, build + b"\0" * 8) == \
        "offset 0x%X (%d; the file has %d bytes, the build %d), where the file ends" % (
            len(build), len(build), len(build), len(build) + 8)


def larger_than_any_release(tmp_path):
    path = tmp_path / "large.exe"
    path.write_bytes(b"MZ")
    os.truncate(path, pe.READ_LIMIT + 1)
    return str(path)


@pytest.mark.parametrize("make, refusal, status, message", [
    pytest.param(lambda fixtures, tmp_path: fixtures.path("not-pe.exe"), pe.NotAnImage, 1,
                 "it is not a PE image", id="not PE"),
    pytest.param(lambda fixtures, tmp_path: larger_than_any_release(tmp_path), pe.TooLarge, 1,
                 "it is larger than any release (%d bytes, more than 64 MiB)"
                 % (pe.READ_LIMIT + 1), id="larger than any release"),
    pytest.param(lambda fixtures, tmp_path: "/no/such", ChainError, 2,
                 "cannot read /no/such: No such file or directory", id="unreadable"),
    pytest.param(lambda fixtures, tmp_path: str(tmp_path), ChainError, 2,
                 "cannot read %s: it is not a regular file", id="a folder"),
])
def test_what_is_not_read_as_an_image(fixtures, tmp_path, make, refusal, status, message):
    path = make(fixtures, tmp_path)
    with pytest.raises(ChainError) as refused:
        pe.Image(pe.read(path))
    assert type(refused.value) is refusal and refused.value.status == status
    assert str(refused.value) == message.replace("%s", path)
