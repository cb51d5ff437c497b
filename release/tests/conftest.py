"""What the release chain's tests share, each made once per run: the
throw-away PKI (pki.py), the servers (servers.py: revocation lists, a silent
one, two time-stamp servers), the reference build (the unsigned executable
that the host built, and the host's toolchain lines), a repository to verify
against, and the osslsigncode-signed fixtures, each signed when first used.

    NOTICE_EXE=build/RIVuvodaVeder.exe /usr/bin/python3 -m pytest -q release/tests

NOTICE_EXE (or --notice-exe) names the reference build; by default the
checkout's build/RIVuvodaVeder.exe.

The ctest "chain_units" runs every module here that is of no tier (each
test_*.py a module of the chain or a job, in tables of named cases), on
that one reference build, with no build per case. A tier runs only when an
option selects it, and then alone: --end-to-end (test_release_e2e.py), or
--tier NAME for a module marked as that tier (build_root, build_root_files,
hostile, container, probes, arm64_root), each a ctest entry of its own. The
build root's lock parser, mirror discovery, bubblewrap line, root check and
the sources of its files run among the units on small synthetic roots and
archives (buildroot_fixtures.py), with no real root."""

import os
import shutil
import struct
import subprocess
import sys
import time

import pytest
from asn1crypto import cms
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, pkcs12

# The package beside these tests, and their own modules.
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [os.path.dirname(HERE), HERE]

from notice_release import ROOT, build, buildinfo, pe  # noqa: E402
# The description that a release signs, which the tests sign with too.
from notice_release.release import DESCRIPTION  # noqa: E402
from pki import PKI  # noqa: E402
import wholerun  # noqa: E402

PUBLISHER = "/CN=Throw-away Publisher/O=Test Maker"
# No test asks a real snapshot archive: the chain's default, Debian's, is
# turned off for every process of the run; a case that tests a snapshot
# archive names its stand-in.
os.environ["BUILD_ROOT_SNAPSHOT"] = "none"


def pytest_addoption(parser):
    parser.addoption("--notice-exe", default=os.environ.get("NOTICE_EXE"),
                     help="the unsigned build/RIVuvodaVeder.exe that the fixtures sign")
    # The release's end-to-end tier (test_release_e2e.py), which builds.
    parser.addoption("--end-to-end", action="store_true",
                     help="run the end-to-end tier: real releases, each built")
    parser.addoption("--trust-check", help="the trust_check program (WinVerifyTrust)")
    parser.addoption("--windows-runner", action="append",
                     help="a word of the command that runs a Windows program (repeated)")
    parser.addoption("--signed-copy", help="where the end-to-end tier leaves its signed file")
    # The whole-run tiers (@pytest.mark.tier(NAME)), each a ctest entry of its own.
    parser.addoption("--tier", action="append", default=[],
                     help="run the whole-run tier NAME (repeated), and then only it")


def pytest_configure(config):
    config.addinivalue_line("markers", "end_to_end: the release's end-to-end tier (--end-to-end)")
    config.addinivalue_line("markers", "tier(name): a whole-run tier, run with --tier NAME alone")
    config.addinivalue_line("markers", "needs(*needs): what the case needs (wholerun.NEEDS); a"
                            " case whose need is missing is skipped, saying why")


def pytest_runtest_setup(item):
    wholerun.check_needs(item)


def tier_of(item):
    marker = item.get_closest_marker("tier")
    return marker.args[0] if marker else None


def pytest_collection_modifyitems(config, items):
    """The end-to-end tier runs with --end-to-end alone, and then only it; a
    whole-run tier with --tier NAME alone, and then only the tiers named."""
    wanted = config.getoption("end_to_end")
    tiers = config.getoption("tier")
    chosen = [item for item in items
              if (item.get_closest_marker("end_to_end") is not None) == wanted
              and (tier_of(item) in tiers if tiers else tier_of(item) is None)]
    if len(chosen) != len(items):
        config.hook.pytest_deselected(items=[item for item in items if item not in chosen])
        items[:] = chosen


@pytest.fixture(scope="session")
def reference(pytestconfig):
    """The reference build: the host's unsigned executable, and the host's
    toolchain lines, as a build.Build made in its build root."""
    exe = pytestconfig.getoption("notice_exe") or os.path.join(ROOT, "build", "RIVuvodaVeder.exe")
    if not os.path.isfile(exe):
        pytest.fail("no reference build at %s: build it (cmake --build --preset mingw) or set"
                    " NOTICE_EXE" % exe)
    toolchain = subprocess.run(["bash", "-c", build.TOOLCHAIN_SCRIPT], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.splitlines()
    return build.Build(os.path.realpath(exe), toolchain, True)


class Servers:
    """The test servers, each started once, ended with the run."""

    def __init__(self, folder):
        self.folder, self.processes = folder, []

    def start(self, mode, name, folder=None, *options):
        """The address of a new server (servers.py MODE, serving FOLDER, with
        OPTIONS such as --busy N or --log FILE)."""
        port_file = os.path.join(self.folder, name + ".port")
        self.processes.append(subprocess.Popen(
            [sys.executable, os.path.join(HERE, "servers.py"), mode, port_file]
            + (["--folder", folder] if folder else []) + list(options)))
        # A loaded machine (three suites side by side) may take seconds to
        # start Python; a server that ends first has failed.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.processes[-1].poll() is None:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return "http://127.0.0.1:%s" % f.read().strip()
            time.sleep(0.05)
        pytest.fail("the %s server did not start" % mode)

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


@pytest.fixture(scope="session")
def servers(tmp_path_factory):
    started = Servers(str(tmp_path_factory.mktemp("servers")))
    yield started
    started.stop()


@pytest.fixture(scope="session")
def pki(tmp_path_factory, servers):
    """The throw-away PKI: a trusted root and a rogue one, their signers and
    time-stamp authorities; the CRL-named ones differ in where their
    revocation list lies: nothing listening, a server that never answers, and
    a list that revokes one of the two that name it."""
    made = PKI(str(tmp_path_factory.mktemp("pki")))
    made.files = servers.start("files", "files", made.folder)
    made.silent = servers.start("silent", "silent")
    for root in ("root", "rogue-root"):
        made.cert(root, "/CN=Throw-away %s" % root, ca=True)
    leaves = [
        ("signer", "root", PUBLISHER, ["codeSigning"], None, None),
        ("rogue", "rogue-root", "/CN=Rogue Publisher", ["codeSigning"], None, None),
        ("server-eku", "root", "/CN=Wrong Purpose", ["serverAuth"], None, None),
        ("crl-unreachable", "root", "/CN=Unreachable CRL", ["codeSigning"], None,
         "http://127.0.0.1:1/root.crl"),
        ("crl-silent", "root", "/CN=Silent CRL", ["codeSigning"], None, made.silent + "/root.crl"),
        ("revoked", "root", "/CN=Revoked Publisher", ["codeSigning"], None, made.files + "/root.crl"),
        ("crl-listed", "root", "/CN=Listed Publisher", ["codeSigning"], None,
         made.files + "/root.crl"),
        ("tsa", "root", "/CN=Throw-away Time-Stamp Server", ["critical", "timeStamping"], None, None),
        ("rogue-tsa", "rogue-root", "/CN=Rogue Time-Stamp Server", ["critical", "timeStamping"],
         None, None),
        # Code signing by KeyUsage: without digitalSignature, and without the extension.
        ("no-digital-signature", "root", "/CN=Key Encipherment Only", ["codeSigning"],
         ["keyEncipherment"], None),
        ("no-key-usage", "root", "/CN=No Key Usage", ["codeSigning"], [], None),
    ]
    for name, issuer, subject, eku, key_usage, crl in leaves:
        made.cert(name, subject, issuer=issuer, eku=eku, key_usage=key_usage, crl=crl)
    made.crl("root", made.path("root.crl"), revoke=["revoked"])
    # A signer that names only an OCSP responder, where nothing listens.
    made.cert("ocsp-only", "/CN=OCSP Only", issuer="root", eku=["codeSigning"],
              ocsp="http://127.0.0.1:1/ocsp")
    # Intermediate CAs limited to serverAuth, over a code-signing leaf and a
    # time-stamp authority; the leaf's file holds the intermediate too, as
    # the signature carries it.
    made.cert("server-ca", "/CN=Server-only CA", issuer="root", ca=True, eku=["serverAuth"])
    made.cert("under-server-ca", "/CN=Under a Server CA", issuer="server-ca", eku=["codeSigning"])
    made.cert("tsa-under-server-ca", "/CN=Time-Stamp Server Under a Server CA",
              issuer="server-ca", eku=["critical", "timeStamping"])
    for leaf in ("under-server-ca", "tsa-under-server-ca"):
        with open(made.path(leaf + ".pem"), "ab") as f, open(made.path("server-ca.pem"), "rb") as ca:
            f.write(ca.read())
    # A time-stamp authority whose time-stamping usage is not critical.
    made.cert("tsa-not-critical", "/CN=Non-critical Time-Stamp Server", issuer="root",
              eku=["timeStamping"])
    # A time-stamp authority valid long enough for a token from the future.
    made.cert("tsa-long", "/CN=Long-lived Time-Stamp Server", issuer="root",
              eku=["critical", "timeStamping"], days=700)
    # The --ca files: the root in DER, in PKCS#12, an empty file, and PEM with
    # another certificate first and the root last, without its final newline.
    root = made.certificate("root")
    with open(made.path("root.der"), "wb") as f:
        f.write(root.public_bytes(Encoding.DER))
    with open(made.path("root.p12"), "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(None, None, None, [root], NoEncryption()))
    open(made.path("empty.pem"), "wb").close()
    with open(made.path("no-newline.pem"), "wb") as f:
        with open(made.path("rogue-root.pem"), "rb") as rogue, open(made.path("root.pem"), "rb") as r:
            f.write(rogue.read() + r.read().rstrip(b"\n"))
    return made


@pytest.fixture(scope="session")
def tsa_urls(pki, servers):
    """Two time-stamp servers: one whose authority leads to the trusted root,
    one whose authority is the rogue root's."""
    urls = {}
    for tsa in ("tsa", "rogue-tsa"):
        folder = pki.path(tsa + ".d")
        os.makedirs(folder)
        shutil.copy(pki.path(tsa + ".pem"), os.path.join(folder, "tsa.pem"))
        shutil.copy(pki.path(tsa + ".key"), os.path.join(folder, "tsa.key"))
        shutil.copy(pki.password_file, os.path.join(folder, "key-password"))
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write("\n".join(["[tsa]", "default_tsa = server", "[server]", "serial = tsa.serial",
                               "crypto_device = builtin", "signer_digest = sha256",
                               "default_policy = 1.2.3.4.1", "digests = sha256, sha384, sha512",
                               "ess_cert_id_alg = sha256", ""]))
        urls[tsa] = servers.start("timestamp", tsa, folder) + "/"
    return urls


class Repository:
    """A repository of two commits to verify against: the release's, checked
    out, and one after it that stands for a commit without a build root."""

    def __init__(self, path):
        self.path = path
        git = ["git", "-C", path, "-c", "user.name=Test", "-c", "user.email=test@invalid",
               "-c", "commit.gpgsign=false"]
        subprocess.run(["git", "init", "--quiet", path], check=True)
        for message in ("A release to verify", "No build root"):
            subprocess.run(git + ["commit", "--quiet", "--allow-empty", "-m", message], check=True)
        self.commit, self.unpinned = [subprocess.run(
            ["git", "-C", path, "rev-parse", revision], check=True, stdout=subprocess.PIPE,
            text=True).stdout.strip() for revision in ("HEAD~1", "HEAD")]
        # The release's commit is the one checked out, as verify's default.
        subprocess.run(git + ["checkout", "--quiet", "--detach", self.commit], check=True)


@pytest.fixture(scope="session")
def repo(tmp_path_factory):
    return Repository(str(tmp_path_factory.mktemp("repo")))


@pytest.fixture(scope="session")
def builder(reference, repo):
    """verify's builder with the reference build ready: the release's commit
    is built in its build root, the other with this machine's tools."""
    def ready(repository, commit, work, settings):
        return build.Build(reference.exe, reference.toolchain, commit != repo.unpinned)
    return ready


def buildinfo_text(commit, toolchain, signing="osslsigncode (the tests')"):
    return buildinfo.text(commit, toolchain, signing)


class Fixtures:
    """The files verify is tried on, each made once, when first asked for:
    path(NAME) is the fixture's RIVuvodaVeder.exe (or file NAME)."""

    def __init__(self, folder, reference, pki, tsa_urls, repo):
        self.folder, self.reference, self.pki, self.tsa_urls = folder, reference, pki, tsa_urls
        self.repo, self.made, self.current = repo, {}, None
        # Fixture: how to make it. sign(KEY, OPTIONS..., IN=fixture or None for the genuine file)
        self.recipes = {
            "signed": lambda: self.sign("signer", "-h", "sha256", buildinfo=True),
            "stamped": lambda: self.sign("signer", "-h", "sha256", "-ts", self.tsa()),
            # Time-stamped, carrying a certificate that no chain uses (the
            # rogue root, as a cross certificate): the fuzz test's base.
            "stamped-extra": lambda: self.sign("signer", "-h", "sha256", "-ts", self.tsa(), "-ac",
                                               self.pki.path("rogue-root.pem")),
            "rogue": lambda: self.sign("rogue", "-h", "sha256"),
            "rogue-then-trusted": lambda: self.sign("signer", "-nest", "-h", "sha256", "-ts",
                                                    self.tsa(), into="rogue"),
            "trusted-then-rogue": lambda: self.sign("rogue", "-nest", "-h", "sha256", into="signed"),
            "trusted-then-stamped": lambda: self.sign("signer", "-nest", "-h", "sha256", "-ts",
                                                      self.tsa(), into="signed"),
            "rogue-tsa": lambda: self.sign("signer", "-h", "sha256", "-ts", self.tsa("rogue-tsa")),
            "sha1": lambda: self.sign("signer", "-h", "sha1"),
            "md5": lambda: self.sign("signer", "-h", "md5"),
            "blob": self.blob,
            "countersigned": self.countersigned,
            "truncated": lambda: self.damaged(lambda data: data[:len(data) // 2]),
            "section-count": lambda: self.damaged(self.many_sections),
            "cert-entry": lambda: self.damaged(self.long_entry),
            "other-tools": self.other_tools,
            "not-pe.exe": self.not_pe,
            "-dash.exe": self.dash,
        }
        for key in ("server-eku", "crl-unreachable", "crl-silent", "revoked", "crl-listed",
                    "no-digital-signature", "no-key-usage", "ocsp-only", "under-server-ca"):
            self.recipes[key] = lambda key=key: self.sign(key, "-h", "sha256")

    def tsa(self, name="tsa"):
        return self.tsa_urls[name]

    def path(self, name):
        if name not in self.made:
            # The fixture being made, while it is made (one may be made of another).
            outer, self.current = self.current, name
            self.made[name] = self.recipes[name]()
            self.current = outer
        return self.made[name]

    def out(self):
        folder = os.path.join(self.folder, self.current)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, "RIVuvodaVeder.exe")

    def write_buildinfo(self, exe, toolchain=None):
        with open(os.path.join(os.path.dirname(exe), "BUILDINFO"), "w") as f:
            f.write(buildinfo_text(self.repo.commit, toolchain or self.reference.toolchain))

    def sign(self, key, *options, into=None, source=None, buildinfo=False):
        source = source or (self.path(into) if into else self.reference.exe)
        out = self.out()
        done = subprocess.run(["osslsigncode", "sign", *options, "-n", DESCRIPTION,
                               "-certs", self.pki.path(key + ".pem"),
                               "-key", self.pki.path(key + ".key"),
                               "-readpass", self.pki.password_file, "-in", source, "-out", out],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert done.returncode == 0, done.stdout
        if buildinfo:
            self.write_buildinfo(out)
        return out

    def blob(self):
        out = self.out()
        signed = self.path("signed")
        done = subprocess.run(["osslsigncode", "add", "-addUnauthenticatedBlob", "-in", signed,
                               "-out", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        assert done.returncode == 0, done.stdout
        return out

    def countersigned(self):
        """A legacy countersignature beside the signature, which tools/release
        never makes: the signer's own SignerInfo stands in for one, as only its
        presence counts."""
        out = self.out()
        with open(self.path("signed"), "rb") as f:
            data = f.read()
        image = pe.Image(data)
        info = cms.ContentInfo.load(image.certificates[0][2], strict=False)
        signer = info["content"]["signer_infos"][0]
        signer["unsigned_attrs"] = [{"type": "counter_signature", "values": [signer.copy()]}]
        signature = info.dump(force=True)
        signature += bytes(-len(signature) % 8)
        table = struct.pack("<IHH", 8 + len(signature), 0x200, 2) + signature
        unsigned = data[:image.certificate_offset]
        unsigned = (unsigned[:image.certificate_entry] + bytes(8)
                    + unsigned[image.certificate_entry + 8:])
        with open(out, "wb") as f:
            f.write(pe.with_certificate_table(unsigned, table))
        return out

    def damaged(self, change):
        """The signed fixture changed by change(bytes) -> bytes."""
        with open(self.path("signed"), "rb") as f:
            data = f.read()
        out = self.out()
        with open(out, "wb") as f:
            f.write(change(data))
        return out

    @staticmethod
    def many_sections(data):
        """A section count that runs the section table past the headers."""
        many = bytearray(data)
        struct.pack_into("<H", many, struct.unpack_from("<I", data, 0x3C)[0] + 6, 200)
        return bytes(many)

    @staticmethod
    def long_entry(data):
        """A certificate table entry 8 bytes longer than the table."""
        image = pe.Image(data)
        long = bytearray(data)
        struct.pack_into("<I", long, image.certificate_offset, image.certificate_size + 8)
        return bytes(long)

    def other_tools(self):
        """Other bytes (the genuine file with a byte changed), signed, with a
        BUILDINFO naming another compiler."""
        with open(self.path("signed"), "rb") as f:
            image = pe.Image(f.read())
        with open(self.reference.exe, "rb") as f:
            changed = bytearray(f.read())
        changed[image.certificate_offset - 600] ^= 0xFF
        source = os.path.join(self.folder, "changed.exe")
        with open(source, "wb") as f:
            f.write(changed)
        out = self.sign("signer", "-h", "sha256", source=source)
        self.write_buildinfo(out, [("compiler: some other compiler 1.0"
                                    if line.startswith("compiler: ") else line)
                                   for line in self.reference.toolchain])
        return out

    def not_pe(self):
        out = os.path.join(self.folder, "not-pe.exe")
        with open(out, "w") as f:
            f.write("0" * 64 + "  RIVuvodaVeder.exe\n")
        return out

    def dash(self):
        out = os.path.join(self.folder, "-dash.exe")
        shutil.copy(self.path("signed"), out)
        return out


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory, reference, pki, tsa_urls, repo):
    return Fixtures(str(tmp_path_factory.mktemp("fixtures")), reference, pki, tsa_urls, repo)


# ---- the whole-run tiers' (wholerun.py)

@pytest.fixture(scope="session")
def source_snapshot():
    """The tracked files of the checkout as they are now, readable to all."""
    where = wholerun.large_folder("notice-source-")
    yield wholerun.snapshot(ROOT, os.path.join(where, "source"))
    shutil.rmtree(where, ignore_errors=True)


@pytest.fixture(scope="module")
def work(request):
    """A folder on disk of the module's own, for roots and caches; removed
    after its last case."""
    name = request.module.__name__.rpartition(".")[2].replace("_", "-")
    where = wholerun.large_folder(f"notice-{name}-")
    yield where
    shutil.rmtree(where, ignore_errors=True)


@pytest.fixture(scope="session")
def shared_root():
    """The shared cached root's folder, made by the first case that needs it."""
    return wholerun.shared_root()


def private_roots(shared_root):
    """Yields a function that gives private copies of the shared root; removes
    them when resumed."""
    folders = []

    def copy(owner=None):
        folders.append(wholerun.large_folder("notice-root-"))
        return wholerun.PrivateRoot(shared_root, os.path.join(folders[-1], "cache"), owner)
    yield copy
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def private_root(shared_root):
    """A function that gives a private copy of the shared root in a cache of
    its own (private_root(owner=UID) for another owner's); removed after the case."""
    yield from private_roots(shared_root)


@pytest.fixture(scope="module")
def module_private_root(shared_root):
    """As private_root, for copies that the cases of a module share; removed
    after the module."""
    yield from private_roots(shared_root)


@pytest.fixture(scope="session")
def ordinary_user(source_snapshot):
    """A throw-away ordinary user with subordinate ids, who can make and enter
    a root here; skipped, saying why, where none can be made or used."""
    if os.geteuid() != 0:
        pytest.skip("a throw-away user is made by root alone")
    where = wholerun.large_folder("notice-user-")
    try:
        user = wholerun.ThrowAwayUser(where)
        try:
            why = user.why_not_usable(os.path.join(source_snapshot, "release"))
            if why:
                pytest.skip(f"an ordinary user cannot make or enter a root here: {why}")
            yield user
        finally:
            user.remove()
    finally:
        shutil.rmtree(where, ignore_errors=True)
