"""The PE reader (notice_release.pe): its verdicts on damaged images, the
one Authenticode entry of the certificate table, where two images first
differ, and its command."""

import os
import re
import struct
import subprocess
import sys

import pytest

from conftest import ROOT
from notice_release import pe
from notice_release.errors import Unsound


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
    assert pe.with_certificate_table(read(reference.exe), signed.certificate_table()) == signed.data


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


def run_pe(*arguments):
    return subprocess.run([sys.executable, "-m", "notice_release.pe", *arguments],
                          env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "release")),
                          capture_output=True, text=True)


def test_command(reference, fixtures, tmp_path):
    signed = fixtures.path("signed")
    assert run_pe("kind", signed).stdout == "signed\n"
    assert run_pe("kind", reference.exe).stdout == "unsigned\n"
    sections = run_pe("sections", reference.exe).stdout.splitlines()
    assert [line.split()[0] for line in sections][:1] == [".text"]
    assert all(int(o) + int(s) <= os.path.getsize(reference.exe)
               for _, o, s in (line.split() for line in sections))
    assert ".rsrc" in [line.split()[0] for line in sections]
    out = tmp_path / "attached.exe"
    assert run_pe("attach", signed, reference.exe, str(out)).returncode == 0
    assert read(str(out)) == read(signed)
    assert run_pe("compare", signed, str(out)).returncode == 0
    differs = run_pe("compare", signed, reference.exe)
    assert differs.returncode == 1 and differs.stdout.startswith("offset 0x")


@pytest.mark.parametrize("arguments, status, message", [
    pytest.param(["kind", "fixture:not-pe.exe"], 1, "it is not a PE image", id="not PE"),
    pytest.param(["kind", "/no/such"], 2, "cannot read /no/such", id="unreadable"),
    pytest.param(["compare", "fixture:signed"], 2, "usage:", id="usage"),
    pytest.param(["nothing", "x"], 2, "usage:", id="no such mode"),
])
def test_command_refuses(fixtures, arguments, status, message):
    arguments = [fixtures.path(a[8:]) if a.startswith("fixture:") else a for a in arguments]
    done = run_pe(*arguments)
    assert done.returncode == status and message in done.stderr, done
