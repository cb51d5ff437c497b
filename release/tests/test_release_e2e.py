"""The release's end-to-end tier: real releases of a snapshot of the source
(tools/release, each a build in the cached build root), signed with a
PKCS#12 file, time-stamped, with a key in a SoftHSM2 token, brought back
signed elsewhere, and unsigned; tools/verify of them from the command line;
the caller's build settings that must not reach the build; and Wine's
WinVerifyTrust on the signed, tampered and unsigned files. It leaves the
signed file at --signed-copy for the notice test that starts it.

Selected by --end-to-end (the ctest "release"); the verdicts on kinds of
signature are the unit tables' (test_verify.py), on the reference build.

It runs on conftest's PKI and servers. The signing settings reach the
signing alone, and tools/verify runs from the command line on three of the
releases (signed, signed with the token's key and named by its commit, and
unsigned). Beside --end-to-end, the ctest gives it --trust-check (the
trust_check program, which asks WinVerifyTrust), --windows-runner (each word
of the command that runs a Windows program) and --signed-copy; after it,
SignedRelease.ShowsTheNoticeAndEnterEndsIt runs the signed file under Wine.

    /usr/bin/python3 -m pytest -q --end-to-end release/tests/test_release_e2e.py"""

import os
import shutil
import subprocess

import pytest

import wholerun
from conftest import DESCRIPTION, PUBLISHER, ROOT
from notice_release import pe, settings as declared
from notice_release.signature.parse import Signature
from softhsm import Token

# Each release is made from a snapshot whose token is made on SoftHSM2.
pytestmark = [pytest.mark.end_to_end, pytest.mark.needs("softhsm")]
# The signing settings, as the chain declares them.
SIGN_NAMES = tuple(s.name for s in declared.read_by(declared.RELEASE) if s.name.startswith("SIGN_"))


class Source:
    """A repository of one commit: the source's tracked files as they are now
    (a developer's uncommitted work is what gets tested), and its releases,
    each made once when first asked for."""

    def __init__(self, folder, pki, token, tsa_url):
        self.folder, self.pki, self.token, self.tsa_url = folder, pki, token, tsa_url
        self.repo = os.path.join(folder, "repo")
        self.commit = wholerun.snapshot_repo(ROOT, self.repo, "A release to test")
        self.made = {}

    def tool(self, name):
        """The snapshot's own command, which releases and verifies the snapshot."""
        return os.path.join(self.repo, "tools", name)

    def run(self, command, env=None):
        """command in the repository, with env over the environment less any
        signing setting; (status, output)."""
        environment = {k: v for k, v in os.environ.items() if k not in SIGN_NAMES}
        environment.update(env or {})
        done = subprocess.run(command, cwd=self.repo, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    def release(self, name, env=None):
        """(status, output, folder) of tools/release into folder NAME."""
        if name not in self.made:
            out = os.path.join(self.folder, name)
            status, output = self.run([self.tool("release"), out], env)
            self.made[name] = status, output, out
        return self.made[name]

    def settings(self, kind):
        pki, token = self.pki, self.token
        ca = {"SIGN_VERIFY_CA": pki.path("root.pem")}
        if kind == "pkcs12":
            return {"SIGN_PKCS12": pki.path("signer.p12"),
                    "SIGN_PASSWORD_FILE": pki.password_file, **ca}
        if kind == "stamped":
            return {**self.settings("pkcs12"), "SIGN_TIMESTAMP_URL": self.tsa_url}
        if kind == "token":
            return {"SIGN_PKCS11_MODULE": token.module, "SIGN_PKCS11_URI": token.uri(id=b"\x01"),
                    "SIGN_CERT": pki.path("signer.chain.pem"),
                    "SIGN_PASSWORD_FILE": token.pin_file, "SOFTHSM2_CONF": token.conf, **ca}
        return {}


@pytest.fixture(scope="session")
def source(tmp_path_factory, pki, tsa_urls):
    folder = str(tmp_path_factory.mktemp("e2e"))
    pki.pkcs12("signer", pki.path("signer.p12"), pki.password_file)
    token = Token(os.path.join(folder, "softhsm"))
    token.import_rsa(pki.key("signer"), "signer", b"\x01")
    with open(pki.path("signer.chain.pem"), "wb") as f:
        for name in ("signer", "root"):
            with open(pki.path(name + ".pem"), "rb") as part:
                f.write(part.read())
    return Source(folder, pki, token, tsa_urls["tsa"])


def signing_line(folder):
    with open(os.path.join(folder, "BUILDINFO")) as f:
        return f.read().splitlines()[-1]


@pytest.mark.parametrize("kind, says, signing", [
    pytest.param("pkcs12", ["signed by %s:" % PUBLISHER, "carries no time stamp"],
                 "signing: osslsigncode ", id="PKCS#12"),
    pytest.param("stamped", ["Time-stamping the signature at ", "signed by %s:" % PUBLISHER],
                 "signing: osslsigncode ", id="PKCS#12, time-stamped"),
    pytest.param("token", ["signed by %s:" % PUBLISHER], "signing: osslsigncode ",
                 id="a key in a token"),
    pytest.param("unsigned", ["this release is not signed", ", unsigned:"], "signing: none",
                 id="unsigned"),
])
def test_releases(source, kind, says, signing):
    status, output, out = source.release(kind, source.settings(kind))
    assert status == 0, output
    for text in says:
        assert text in output, output
    for secret in (source.pki.key_password.decode(), source.token.pin):
        assert secret not in output
    assert sorted(os.listdir(out)) == ["BUILDINFO", "RIVuvodaVeder.exe", "SHA256SUMS"]
    checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True,
                             text=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    assert checked.returncode == 0 and "RIVuvodaVeder.exe: OK" in checked.stdout
    with open(os.path.join(out, "BUILDINFO")) as f:
        lines = f.read().splitlines()
    assert lines[0] == "commit: " + source.commit
    for prefix in ("compiler: ", "binutils: ", "windres: ", "runtime: ", "cmake: ", "ninja: ",
                   "build-root: sha256:", "package: "):
        assert any(line.startswith(prefix) for line in lines), prefix
    assert lines[-1].startswith(signing)
    image = pe.Image(pe.read(os.path.join(out, "RIVuvodaVeder.exe")))
    if kind != "unsigned":
        signature = Signature(image.signature())
        assert (signature.digests(), signature.description(), signature.signer) == (
            ["SHA-256"], DESCRIPTION, PUBLISHER)


def test_the_token_named_in_buildinfo(source):
    _, _, out = source.release("token", source.settings("token"))
    assert signing_line(out).endswith(", the key on a PKCS#11 token (module libsofthsm2.so)")


def test_the_settings_reach_the_signing_alone(source, tmp_path):
    """The processes that the release runs by their names (git for the
    clones, bwrap for the sandbox, openssl for the chains of trust, tar for
    the build's files) see none of the signing settings."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    programs = ("git", "bwrap", "openssl", "tar")
    for program in programs:
        (stubs / program).write_text(
            f'#!/bin/sh\n{{ echo "{program} ran"; env | grep "^SIGN_"; }}'
            f' >>"$(dirname "$0")/seen"\nPATH=${{PATH#*:}} exec {program} "$@"\n')
        (stubs / program).chmod(0o755)
    status, output = source.run([source.tool("release"), str(tmp_path / "out")],
                                {**source.settings("pkcs12"),
                                 "PATH": "%s:%s" % (stubs, os.environ["PATH"])})
    assert status == 0, output
    seen = (stubs / "seen").read_text().splitlines()
    assert {f"{program} ran" for program in programs} <= set(seen), seen
    assert not [line for line in seen if line.startswith("SIGN_")], seen


def test_a_file_signed_elsewhere(source, tmp_path):
    """The maker's first step is the unsigned release; its file, signed
    elsewhere (osslsigncode here), is published as it came back."""
    _, _, unsigned = source.release("unsigned")
    signed = str(tmp_path / "signed-elsewhere.exe")
    done = subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-pkcs12",
                           source.pki.path("signer.p12"), "-readpass", source.pki.password_file,
                           "-in", os.path.join(unsigned, "RIVuvodaVeder.exe"), "-out", signed],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    status, output, out = source.release("elsewhere", {
        "SIGN_SIGNED_FILE": signed, "SIGN_VERIFY_CA": source.pki.path("root.pem")})
    assert status == 0 and "signed by %s:" % PUBLISHER in output, output
    assert pe.read(os.path.join(out, "RIVuvodaVeder.exe")) == pe.read(signed)
    assert signing_line(out).startswith("signing: elsewhere, by %s" % PUBLISHER)


# tools/verify from the command line, building the commit again; the verdicts
# on every kind of signature are the unit tables'.
@pytest.mark.parametrize("release, arguments, last", [
    pytest.param("pkcs12", ["--ca", "pki:root.pem", "FILE"], ", signed by %s." % PUBLISHER,
                 id="signed"),
    pytest.param("token", ["--ca", "pki:root.pem", "FILE", "COMMIT"], ", signed by %s." % PUBLISHER,
                 id="signed with the token's key, named by its commit"),
    pytest.param("unsigned", ["FILE"], ", unsigned.", id="unsigned"),
])
def test_verify(source, release, arguments, last):
    _, _, out = source.release(release, source.settings(release))
    exe = os.path.join(out, "RIVuvodaVeder.exe")
    values = {"FILE": exe, "COMMIT": source.commit}
    arguments = [source.pki.path(a[4:]) if a.startswith("pki:") else values.get(a, a)
                 for a in arguments]
    status, output = source.run([source.tool("verify"), *arguments], {"VERIFY_OFFLINE": "1"})
    assert status == 0, output
    assert "The toolchain here is the one in BUILDINFO." in output
    assert output.splitlines()[-1] == "%s is the build of commit %s%s" % (exe, source.commit, last)


@pytest.mark.parametrize("setting", [
    "CXXFLAGS=-mtune=pentium", "LDFLAGS=-Wl,--image-base,0x20000000", "RCFLAGS=-DDEFAULT_CHARSET=0",
    "CMAKE_CXX_COMPILER_LAUNCHER=LAUNCHER",
])
def test_build_settings_do_not_reach_the_build(source, tmp_path, setting):
    launcher = tmp_path / "launcher"
    launcher.write_text('#!/bin/sh\nexec "$@" -mtune=pentium\n')
    launcher.chmod(0o755)
    name, value = setting.replace("LAUNCHER", str(launcher)).split("=", 1)
    _, _, unsigned = source.release("unsigned")
    status, output = source.run([source.tool("release"), str(tmp_path / "out")], {name: value})
    assert status == 0, output
    assert pe.read(str(tmp_path / "out" / "RIVuvodaVeder.exe")) == \
        pe.read(os.path.join(unsigned, "RIVuvodaVeder.exe"))


def flipped(source_file, out, section):
    """A copy of source_file with a byte in the middle of section inverted."""
    data = bytearray(pe.read(source_file))
    image = pe.Image(bytes(data))
    offset, size = next((o, n) for o, n, name in image.sections if name == section)
    data[offset + size // 2] ^= 0xFF
    with open(out, "wb") as f:
        f.write(data)
    return out


@pytest.mark.parametrize("release, section, status, answer", [
    # The signed file's signature is whole (S_OK, or CERT_E_UNTRUSTEDROOT where
    # the platform does not take the throw-away root; Wine 8 gives S_OK); a
    # tampered copy's digest does not match (TRUST_E_BAD_DIGEST); the unsigned
    # file has no signature (TRUST_E_NOSIGNATURE).
    pytest.param("pkcs12", None, None, ("0x00000000", "0x800B0109"), id="signed"),
    pytest.param("pkcs12", ".text", 1, ("0x80096010",), id="tampered in .text"),
    pytest.param("pkcs12", ".rsrc", 1, ("0x80096010",), id="tampered in .rsrc"),
    pytest.param("token", None, None, ("0x00000000", "0x800B0109"), id="signed with the token"),
    pytest.param("unsigned", None, 1, ("0x800B0100",), id="unsigned"),
])
@pytest.mark.needs("wine")
def test_win_verify_trust(source, pytestconfig, tmp_path, release, section, status, answer):
    trust_check = pytestconfig.getoption("trust_check")
    runner = pytestconfig.getoption("windows_runner")
    if not trust_check or not runner:
        pytest.skip("no trust_check program or Windows runner given (--trust-check, "
                    "--windows-runner): WinVerifyTrust is not asked")
    _, _, out = source.release(release, source.settings(release))
    exe = os.path.join(out, "RIVuvodaVeder.exe")
    if section:
        exe = flipped(exe, str(tmp_path / "tampered.exe"), section)
    done = subprocess.run([*runner, trust_check, "Z:" + exe.replace("/", "\\")],
                          capture_output=True, text=True)
    assert done.stdout.strip() in answer, done.stdout + done.stderr
    if status is not None:
        assert done.returncode == status


def test_leaves_the_signed_copy(source, pytestconfig):
    copy = pytestconfig.getoption("signed_copy")
    if not copy:
        pytest.skip("no --signed-copy given")
    status, output, out = source.release("pkcs12", source.settings("pkcs12"))
    assert status == 0, output
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copyfile(os.path.join(out, "RIVuvodaVeder.exe"), copy)
