"""The lock's arm64 root, run here under emulation (Debian's qemu-user-static
and binfmt-support, with binfmt_misc mounted) where this machine is not
arm64: made from the lock, it builds the very bytes of the amd64 root;
tools/verify in it proves a release made in the amd64 root, and the other
way round; the arm64 root's bundle is a source offline; and a lock without
the architecture chosen is refused before anything is fetched, as is one of
the form written before it had more than one, which still makes its own
root. Each case skips, saying why, where what it needs is missing.

The arm64 root is made once per run, in the shared cache, under its file
lock (tools/build-root make), as the chain's own tests make the amd64 root;
the ctest label "arm64" runs this file (emulation is slow: the times print).

The emulation is binfmt_misc's qemu-aarch64 entry, enabled and with the F
flag that Debian's registration gives; each case names what is missing.
tools/test does not install it, as it registers the emulation with the
machine's kernel, which is the maintainer's to set up; .ci/run sets it up on
CI's machine before the suites run, and a fresh root of tools/test-in-debian
sees the machine's registration read-only. An unsigned release made in each
root is the same file, its BUILDINFO naming its root's architecture, and
tools/verify in the other root says in one line where it built. A lock
without the architecture chosen ends tools/verify 2 at once, naming the
lock's architectures and qemu-user-static, with the cache empty and the
mirror never asked; "export --architecture arm64" writes the lock and the
arm64 root's files alone, from which, with no archive and an empty cache,
every file of that root checks. The times of the root's make, each build,
release and verify print with -s:

    /usr/bin/python3 -m pytest -q -rs -s --tier arm64_root release/tests/test_arm64.py"""

import hashlib
import os
import shutil
import subprocess
import tarfile
import time

import pytest

import helpers
import wholerun
from buildroot_fixtures import write_lock
from conftest import ROOT
from notice_release import build
from notice_release.buildroot.lock import Lock

pytestmark = pytest.mark.tier("arm64_root")

TOOLS = os.path.join(ROOT, "tools")
# The lock that the run uses: the committed one, unless Debian has moved past it.
LOCK = wholerun.LOCK
# What a verifier's environment must not carry into these runs.
SETTINGS = ("BUILD_ROOT_ARCHITECTURE", "BUILD_ROOT_DEBS") + tuple(
    name for name in os.environ if name.startswith("SIGN_"))
# What a case that makes a root from the mirror needs, and one of the arm64 root.
needs_roots = pytest.mark.needs("roots", "mirror")
needs_arm64_root = pytest.mark.needs("roots", "mirror", "arm64")


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env.update(settings)
    return env


def one_architecture(folder):
    """The lock's amd64 root as a lock of one architecture, in the form that
    every lock had before there were more ("architecture: amd64"), written
    in FOLDER from the lock's own lines, so that it pins what the lock pins."""
    lock = Lock(LOCK, architecture="amd64")
    path = os.path.join(folder, "one-architecture.lock")
    write_lock(path, lock.suite, "amd64", lock.include, lock.packages, lock.files, lock.snapshot)
    return path


def timed(command, env, cwd=None):
    """(status, output, seconds) of COMMAND."""
    start = time.monotonic()
    done = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout, time.monotonic() - start


@pytest.fixture(scope="session")
def arm64_root():
    """The lock's arm64 root in the shared cache, made (or checked) once per
    run; how long that took is printed."""
    status, output, seconds = timed(wholerun.tool("make"),
                                    environment(BUILD_ROOT_ARCHITECTURE="arm64"))
    assert status == 0, output
    print(f"\n  the arm64 root, made or checked under emulation: {seconds:.0f} s")
    return output.strip().splitlines()[-1]


def build_in_root(src, lock, architecture):
    """Builds the source copied into SRC in LOCK's root of ARCHITECTURE, as a
    release is built: the executable's SHA-256 and the seconds it took."""
    wholerun.snapshot(ROOT, src)
    status, output, seconds = timed(
        [os.path.join(TOOLS, "build-root"), "run", "--lock", lock, "--src", src, "--",
         "bash", "-c", build.BUILD_COMMAND], environment(BUILD_ROOT_ARCHITECTURE=architecture))
    assert status == 0, output
    return wholerun.sha256_of(os.path.join(src, "build", "RIVuvodaVeder.exe")), seconds


class Repository:
    """A repository of one commit: the source's tracked files as they are now,
    with the lock given in place of its own."""

    def __init__(self, folder, lock=LOCK):
        self.path = os.path.join(folder, "repo")
        wholerun.snapshot(ROOT, self.path)
        shutil.copy2(lock, os.path.join(self.path, "tools", "build-root.lock"))
        helpers.new_repository(self.path, "A release to test")

    def run(self, tool, *arguments, **settings):
        """(status, output, seconds) of the repository's own tools/TOOL."""
        return timed([os.path.join(self.path, "tools", tool), *arguments],
                     environment(**settings), cwd=self.path)


@pytest.fixture(scope="session")
def repository(tmp_path_factory):
    return Repository(str(tmp_path_factory.mktemp("arm64")))


@pytest.fixture(scope="session")
def releases(repository, arm64_root):
    """An unsigned release of the repository's commit made in each root:
    architecture -> its folder; the times print."""
    made = {}
    for architecture in ("amd64", "arm64"):
        out = os.path.join(os.path.dirname(repository.path), f"release-{architecture}")
        status, output, seconds = repository.run("release", out,
                                                 BUILD_ROOT_ARCHITECTURE=architecture)
        assert status == 0, output
        print(f"\n  tools/release in the {architecture} root: {seconds:.0f} s")
        made[architecture] = out
    return made


@needs_arm64_root
def test_the_arm64_root_builds_the_bytes_of_the_amd64_root(arm64_root, tmp_path):
    built = {}
    for architecture in ("amd64", "arm64"):
        built[architecture], seconds = build_in_root(str(tmp_path / architecture), LOCK,
                                                     architecture)
        print(f"\n  a build in the {architecture} root: {seconds:.1f} s,"
              f" SHA-256 {built[architecture]}")
    assert built["arm64"] == built["amd64"]


@pytest.mark.parametrize("verifier, maker", [("arm64", "amd64"), ("amd64", "arm64")],
                         ids=["the arm64 root verifies the amd64 root's release",
                              "the amd64 root verifies the arm64 root's release"])
@needs_arm64_root
def test_verify_in_the_other_architectures_root(repository, releases, verifier, maker):
    """Each release names its root's architecture in BUILDINFO and holds the
    same bytes; tools/verify in the other root ends 0, saying where it built."""
    exe = os.path.join(releases[maker], "RIVuvodaVeder.exe")
    other = os.path.join(releases[verifier], "RIVuvodaVeder.exe")
    assert wholerun.sha256_of(exe) == wholerun.sha256_of(other)
    with open(os.path.join(releases[maker], "BUILDINFO")) as f:
        info = f.read()
    with open(LOCK, "rb") as f:
        locked = hashlib.sha256(f.read()).hexdigest()
    assert f"\nbuild-root: sha256:{locked} bookworm {maker}\n" in info
    status, output, seconds = repository.run("verify", exe, BUILD_ROOT_ARCHITECTURE=verifier)
    print(f"\n  tools/verify in the {verifier} root: {seconds:.0f} s")
    assert status == 0, output
    assert (f"The toolchain here is the one in BUILDINFO, built in the {verifier} root of the"
            f" same lock (the release was built in its {maker} root).") in output
    assert "differs" not in output
    last = output.rstrip().splitlines()[-1]
    assert f"{exe} is the build of commit " in last and last.endswith(", unsigned."), output


@pytest.mark.parametrize("lock, chosen, named", [
    (lambda folder: LOCK, "riscv64", "amd64 and arm64"),
    (one_architecture, "arm64", "amd64"),
], ids=["the lock has neither", "a lock of one architecture"])
def test_a_lock_without_the_architecture_is_refused_before_fetching(tmp_path, reference, lock,
                                                                     chosen, named):
    """tools/verify ends 2 at once, naming the lock's architectures and how to
    run one: no root, no file fetched (the cache stays empty, the mirror is
    never asked)."""
    repo = Repository(str(tmp_path), lock(str(tmp_path)))
    cache = tmp_path / "cache"
    status, output, seconds = repo.run("verify", reference.exe, BUILD_ROOT_ARCHITECTURE=chosen,
                                       BUILD_ROOT_CACHE=str(cache),
                                       BUILD_ROOT_MIRROR="http://127.0.0.1:1/debian")
    assert status == 2, output
    assert (f"pins the build root for {named} alone, and BUILD_ROOT_ARCHITECTURE chooses"
            f" {chosen}: nothing was fetched") in output
    assert "qemu-user-static and binfmt-support" in output
    assert not cache.exists() or not any(cache.iterdir())
    print(f"\n  refused in {seconds:.1f} s")


@needs_roots
@pytest.mark.needs("amd64")
def test_a_lock_of_one_architecture_builds_as_it_did(tmp_path):
    """The lock that the releases made so far pin, of one architecture (amd64),
    makes its root on that architecture and builds the bytes of the
    two-architecture lock's amd64 root. That root is kept in the shared cache
    beside the lock's own, as a verifier's is, so that a later run checks it
    rather than makes it again."""
    one, _ = build_in_root(str(tmp_path / "one"), one_architecture(str(tmp_path)), "amd64")
    two, _ = build_in_root(str(tmp_path / "two"), LOCK, "amd64")
    print(f"\n  the amd64 root of either lock builds SHA-256 {one}")
    assert one == two


@pytest.mark.needs("mirror")
def test_the_arm64_bundle_is_a_source_offline(tmp_path):
    """export --architecture arm64 writes the whole lock and the arm64 root's
    files alone, with the indices that vouch for them: from it alone, with no
    archive to ask and an empty cache, every file of that root is checked."""
    bundle = tmp_path / "arm64.tar"
    status, output, seconds = timed(wholerun.tool("export", "--architecture", "arm64",
                                                  str(bundle)), environment())
    assert status == 0, output
    assert "the 118 packages of its arm64 root" in output
    with tarfile.open(bundle) as tar:
        names = tar.getnames()
        with open(LOCK, "rb") as f:
            assert tar.extractfile("build-root.lock").read() == f.read()
    debs = [name for name in names if name.startswith("debs/")]
    assert len(debs) == 118 and not [name for name in debs if name.endswith("_amd64.deb")]
    check = ("import os, sys\nfrom notice_release import settings\n"
             "from notice_release.buildroot import make, sources\n"
             "from notice_release.buildroot.lock import Lock\n"
             "lock, given = Lock(sys.argv[1], architecture='arm64'), settings.read(os.environ)\n"
             "print(len(make.checked_files(lock, given, sources.of(given, lock.suite))))")
    status, output, seconds = timed(
        ["/usr/bin/python3", "-c", check, LOCK],
        environment(PYTHONPATH=os.path.join(ROOT, "release"), BUILD_ROOT_DEBS=str(bundle),
                    BUILD_ROOT_CACHE=str(tmp_path / "cache"),
                    BUILD_ROOT_MIRROR="http://127.0.0.1:1/debian",
                    BUILD_ROOT_SECURITY_MIRROR="http://127.0.0.1:1/debian-security"))
    assert status == 0 and output.strip().splitlines()[-1] == "118", output
    print(f"\n  the arm64 root's files checked from its bundle alone: {seconds:.1f} s")
