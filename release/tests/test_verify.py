"""tools/verify's verdicts (notice_release.verify) on files that must fail it
and those that must pass: the reference build unsigned, and copies of it
signed by osslsigncode with the throw-away PKI, one fixture for each kind of
fault, and damaged or odd input. verify is given the reference build ready,
so no case builds.

Each case: its arguments ("fixture:NAME" is that fixture's file, "pki:NAME"
that file of the PKI, "missing:NAME" a file that is not there,
"commit:unpinned" the commit without a build root),
its environment, the fixture in whose folder it runs (else where pytest
does), the status it must end with, and what its output must
hold: a line matching each regular expression; "last:" one that the last
line of its standard output must match, "err:" one that a line of its
standard error must match, and "!TEXT" text that must appear nowhere.

The kinds of fault, a case or more each: a signer or time-stamp authority
that leads to no trusted root, nested signatures, time stamps, digests,
unauthenticated blobs, legacy countersignatures, key usages, revocation
lists that cannot be reached, stay silent, revoke or pass, and --signer;
then damaged input, the options and BUILDINFO."""

import os
import re
import resource
import shutil
import subprocess
import string

import pytest

from conftest import PUBLISHER
from helpers import Run, new_repository
from notice_release import build, buildinfo, cli, errors, settings as declared, verify
from notice_release.buildroot import userns

OK = "last:RIVuvodaVeder.exe is the build of commit $commit"
NOT_BUILD = "last:is NOT the build of commit $commit: "
NOT_SOUND = ("last:RIVuvodaVeder.exe is NOT verified as the build of commit $commit: its bytes are"
             " that build with its signature, but the signature is not sound: ")
CANNOT = "last:Cannot tell whether .*RIVuvodaVeder.exe is the build of commit $commit: "
CA = ["--ca", "pki:root.pem"]


@pytest.fixture
def run_verify(monkeypatch, capsys, builder, repo, fixtures, pki):
    """Runs verify with arguments as a case names them, in folder cwd, with
    the environment's variables env set; a Run."""
    def run(arguments, env=None, cwd=None):
        def resolve(argument):
            kind, _, name = argument.partition(":")
            if kind == "fixture":
                return fixtures.path(name)
            if kind == "pki":
                return pki.path(name)
            if kind == "missing":
                return os.path.join(fixtures.folder, name)
            if argument == "commit:unpinned":
                return repo.unpinned
            return argument
        arguments = [resolve(argument) for argument in arguments]
        with monkeypatch.context() as patch:
            for name in ("VERIFY_OFFLINE", "VERIFY_CRL_TIMEOUT"):
                patch.delenv(name, raising=False)
            for name, value in (env or {}).items():
                patch.setenv(name, value)
            if cwd:
                patch.chdir(os.path.dirname(fixtures.path(cwd)))
            capsys.readouterr()
            with pytest.raises(SystemExit) as ended:
                cli.run(verify.main, arguments, builder, repo.path)
        out, err = capsys.readouterr()
        return Run(ended.value.code, out, err)
    return run


def check_output(result, patterns, values):
    """Asserts that the output fits each of patterns (see above)."""
    lines = (result.out + result.err).splitlines()
    out_lines = result.out.splitlines()
    shown = "\n--- stdout:\n%s--- stderr:\n%s" % (result.out, result.err)
    for pattern in patterns:
        pattern = string.Template(pattern).safe_substitute(values)
        if pattern.startswith("!"):
            assert pattern[1:] not in result.out + result.err, pattern + shown
        elif pattern.startswith("last:"):
            assert out_lines and re.search(pattern[5:], out_lines[-1]), pattern + shown
        elif pattern.startswith("err:"):
            assert any(re.search(pattern[4:], line) for line in result.err.splitlines()), \
                pattern + shown
        else:
            assert any(re.search(pattern, line) for line in lines), pattern + shown


def case(name, status, patterns, arguments, env=None, cwd=None):
    return pytest.param(status, patterns, arguments, env, cwd, id=name)


SIGNATURES = [
    case("a signed release verifies", 0,
         [OK + r", signed by $publisher\.$", "^Primary signature by $publisher: .*no time stamp"],
         CA + ["fixture:signed"]),
    case("a time-stamped release verifies, with its time stamp", 0,
         [OK + r", signed by $publisher\.$",
          r"^Primary signature by $publisher: .*, time-stamped 20[0-9-]{8} [0-9:]{8} UTC by"
          r" /CN=Throw-away Time-Stamp Server: sound\.$"],
         CA + ["fixture:stamped"]),
    case("an unknown root does not verify, as a trust failure, naming the root to look up", 1,
         [NOT_SOUND + "primary signature by $publisher: its signer's certificate does not lead to"
          " a trusted root", r"its chain ends at $publisher \(SHA-256 [0-9a-f]{64}\), issued by"
          r" /CN=Throw-away root( \(key identifier [0-9a-f]+\))?, which the signature does not"
          r" carry and which is not trusted here: give that root with --ca", "!difference"],
         ["fixture:signed"]),
    case("the primary signature decides, not a trusted nested one", 1,
         [NOT_SOUND + "primary signature by /CN=Rogue Publisher: .*trusted root, or is not valid,"
          r" at [0-9-]+ [0-9:]+ UTC; its chain ends at .*Rogue.*\.$",
          r"^Nested signature 1 by $publisher: .*: sound\.$"],
         CA + ["fixture:rogue-then-trusted"]),
    case("an untrusted nested signature fails", 1,
         [r"^Primary signature by $publisher: .*: sound\.$",
          NOT_SOUND + "nested signature 1 by /CN=Rogue Publisher: .*trusted root"],
         CA + ["fixture:trusted-then-rogue"]),
    case("a nested signature's time stamp is not the primary's", 0,
         ["^Primary signature by $publisher: .*no time stamp",
          r"^Nested signature 1 by $publisher: .*time-stamped .*: sound\.$",
          OK + r", signed by $publisher\.$"],
         CA + ["fixture:trusted-then-stamped"]),
    case("a time stamp from an untrusted authority fails, and is not shown as a fact", 1,
         [NOT_SOUND + "primary signature by $publisher: its time stamp's authority /CN=Rogue"
          " Time-Stamp Server does not lead to a trusted root",
          "!time-stamped"],
         CA + ["fixture:rogue-tsa"]),
    case("a signature with digest SHA-1 fails", 1,
         [NOT_SOUND + ".*its digest is SHA-1, not SHA-256"], CA + ["fixture:sha1"]),
    case("a signature with digest MD5 fails", 1,
         [NOT_SOUND + ".*its digest is MD5, not SHA-256"], CA + ["fixture:md5"]),
    case("an unauthenticated blob fails", 1,
         [NOT_SOUND + ".*unauthenticated attribute [0-9.]+, which a release never carries"],
         CA + ["fixture:blob"]),
    case("a legacy countersignature is not taken as a time stamp, and says so", 0,
         [OK + r", signed by $publisher\.$", "^Primary signature by $publisher: .*no time stamp"
          r" .* but a legacy countersignature, which is not taken as one: sound\.$"],
         CA + ["fixture:countersigned"]),
    case("a key not for code signing fails", 1,
         [NOT_SOUND + ".*not for code signing"], CA + ["fixture:server-eku"]),
    case("a key whose usage does not allow digital signatures fails", 1,
         [NOT_SOUND + ".*not for code signing \\(its key usage does not allow digital signatures\\)"],
         CA + ["fixture:no-digital-signature"]),
    case("a key without a key usage extension verifies", 0,
         [OK + r", signed by /CN=No Key Usage\.$"], CA + ["fixture:no-key-usage"]),
    case("a revoked signer fails", 1,
         [NOT_SOUND + ".*/CN=Revoked Publisher was revoked",
          "Revocation lists read: $crl_base/root.crl"],
         CA + ["fixture:revoked"]),
    case("a signer not on its revocation list verifies", 0,
         [OK + r", signed by /CN=Listed Publisher\.$", r"Revocation lists read: $crl_base/root.crl\.$"],
         CA + ["fixture:crl-listed"]),
    case("an unreachable revocation list cannot tell, naming it", 2,
         [CANNOT + ".*the revocation list at http://127.0.0.1:1/root.crl cannot be fetched"],
         CA + ["fixture:crl-unreachable"]),
    case("a silent revocation server cannot tell, within the time limit", 2,
         [CANNOT + ".*$silent/root.crl did not come within 2 s"],
         CA + ["fixture:crl-silent"], env={"VERIFY_CRL_TIMEOUT": "2"}),
    case("a signer that names only an OCSP responder cannot tell, naming it", 2,
         [CANNOT + r".*the certificate of /CN=OCSP Only names only an OCSP responder"
          r" \(http://127.0.0.1:1/ocsp\) to tell whether it is revoked, and OCSP is not asked here",
          r"^Revocation: OCSP responders named, not asked: http://127.0.0.1:1/ocsp\.$",
          "!no certificate names a revocation list"],
         CA + ["fixture:ocsp-only"]),
    case("VERIFY_OFFLINE=1 passes a signer that names only an OCSP responder, and says so", 0,
         [r"Revocation was not checked \(VERIFY_OFFLINE=1\)", OK + r", signed by /CN=OCSP Only\.$"],
         CA + ["fixture:ocsp-only"], env={"VERIFY_OFFLINE": "1"}),
    case("an intermediate CA limited to serverAuth over a code-signing leaf fails", 1,
         [NOT_SOUND + "primary signature by /CN=Under a Server CA: its signer's chain is not for"
          " code signing: /CN=Server-only CA limits its extended key usage to serverAuth,"
          r" without codeSigning\.$"],
         CA + ["fixture:under-server-ca"]),
    case("--no-revocation-check skips the lists, and says so", 0,
         [r"Revocation was not checked \(--no-revocation-check\)",
          OK + r", signed by /CN=Silent CRL\.$"],
         ["--no-revocation-check"] + CA + ["fixture:crl-silent"]),
    case("VERIFY_OFFLINE=1 skips the lists, and says so", 0,
         [r"Revocation was not checked \(VERIFY_OFFLINE=1\)",
          OK + r", signed by /CN=Unreachable CRL\.$"],
         CA + ["fixture:crl-unreachable"], env={"VERIFY_OFFLINE": "1"}),
    case("--signer with the signer's certificate verifies", 0,
         [OK + r", signed by $publisher\.$"], CA + ["--signer", "pki:signer.pem", "fixture:signed"]),
    case("--signer with another certificate fails", 1,
         [NOT_SOUND + ".*not the one --signer names"],
         CA + ["--signer", "pki:revoked.pem", "fixture:signed"]),
    case("--signer with an unsigned release fails", 1,
         ["last:NOT verified .*: its bytes are that build, but unsigned"],
         ["--signer", "pki:signer.pem", "genuine"]),
    case("an unsigned release verifies without --signer", 0,
         [OK + r", unsigned\.$"], ["genuine"]),
    # Other tools in BUILDINFO: the commit's own build root defines the build, so
    # other bytes are not it (1); a commit without a lock is built with this
    # machine's tools, which may simply differ from the release's (2).
    case("other tools in BUILDINFO are named as the likely cause, yet the build root decides", 1,
         ["release: compiler: some other compiler 1.0",
          NOT_BUILD + "it signs other bytes; the first difference is at .*; its BUILDINFO names"
          r" other tools than the commit's own build root \(above\), the likely cause\.$"],
         CA + ["fixture:other-tools"]),
    case("other tools in BUILDINFO cannot tell for a commit built with this machine's tools", 2,
         ["release: compiler: some other compiler 1.0",
          "last:Cannot tell whether .*RIVuvodaVeder.exe is the build of commit $unpinned: it signs"
          " other bytes; the first difference is at .*, and its BUILDINFO names other tools"],
         CA + ["fixture:other-tools", "commit:unpinned"]),
    case("the toolchain in a release's BUILDINFO is the one here", 0,
         ["^The toolchain here is the one in BUILDINFO.$", OK + r", signed by $publisher\.$"],
         CA + ["fixture:signed"]),
]

INPUT = [
    case("a truncated file is not the build", 1,
         [NOT_BUILD + r"section [^ ]+ runs past the end of the file\.$"], ["fixture:truncated"]),
    case("a file that is not a PE image is not the build", 1,
         [NOT_BUILD + r"it is not a PE image\.$"], ["fixture:not-pe.exe"]),
    case("a malformed section table is named", 1,
         [NOT_BUILD + r"its section table runs past its headers\.$"], ["fixture:section-count"]),
    case("a malformed certificate table is named", 1,
         [NOT_BUILD + r"its certificate table has an entry of a wrong length\.$"],
         ["fixture:cert-entry"]),
    case("a file that cannot be read cannot tell", 2,
         [r"err:^Cannot read .*no-such\.exe\.$"], ["missing:no-such.exe"]),
    case("-- ends the options, so a name may begin with -", 0,
         ["last:^-dash.exe is the build of commit $commit, signed by"],
         CA + ["--", "-dash.exe"], cwd="-dash.exe"),
    case("a name beginning with - is not taken for an option without --", 2,
         ["err:^usage: tools/verify "], ["-dash.exe"], cwd="-dash.exe"),
    case("a commit that does not exist is refused", 2,
         ["err:no commit 0{40}"], ["genuine", "0" * 40]),
    case("--ca root.der, which holds no PEM certificate, is refused", 2,
         ["err:root.der holds no PEM certificate"], ["--ca", "pki:root.der", "fixture:signed"]),
    case("--ca root.p12, which holds no PEM certificate, is refused", 2,
         ["err:root.p12 holds no PEM certificate"], ["--ca", "pki:root.p12", "fixture:signed"]),
    case("--ca empty.pem, which holds no PEM certificate, is refused", 2,
         ["err:empty.pem holds no PEM certificate"], ["--ca", "pki:empty.pem", "fixture:signed"]),
    case("--ca with its last certificate lacking a newline reads it", 0,
         [OK + r", signed by $publisher\.$"], ["--ca", "pki:no-newline.pem", "fixture:signed"]),
    case("--ca that cannot be read cannot tell", 2,
         ["err:^Cannot read the certificates .*no-such.pem\\.$"],
         ["--ca", "pki:no-such.pem", "fixture:signed"]),
    case("an option without its value is a usage error", 2,
         ["err:^usage: tools/verify "], ["--ca"]),
    case("no FILE is a usage error", 2, ["err:^usage: tools/verify "], []),
    case("three arguments are a usage error", 2,
         ["err:^usage: tools/verify "], ["genuine", "HEAD", "more"]),
]


@pytest.mark.parametrize("status, patterns, arguments, env, cwd", SIGNATURES + INPUT)
def test_verify(run_verify, fixtures, pki, repo, reference, status, patterns, arguments, env, cwd):
    if "genuine" in arguments:
        arguments = [reference.exe if a == "genuine" else a for a in arguments]
    result = run_verify(arguments, env, cwd)
    check_output(result, patterns, {"commit": repo.commit, "unpinned": repo.unpinned,
                                    "publisher": PUBLISHER, "crl_base": pki.files,
                                    "silent": pki.silent})
    assert result.status == status, "status %s, wanted %s\n%s%s" % (
        result.status, status, result.out, result.err)


def test_a_note_names_another_commit_in_buildinfo(run_verify, fixtures, repo, tmp_path):
    """A BUILDINFO naming another commit is noted, and the bytes decide."""
    signed = fixtures.path("signed")
    (tmp_path / "RIVuvodaVeder.exe").write_bytes(open(signed, "rb").read())
    text = open(os.path.join(os.path.dirname(signed), "BUILDINFO")).read()
    (tmp_path / "BUILDINFO").write_text(text.replace(repo.commit, repo.unpinned, 1))
    result = run_verify(["--ca", "pki:root.pem", str(tmp_path / "RIVuvodaVeder.exe")])
    assert ("Note: the BUILDINFO beside %s names commit %s, not %s.\n"
            % (tmp_path / "RIVuvodaVeder.exe", repo.unpinned, repo.commit)) in result.out
    assert result.status == 0


def test_the_whole_output_of_a_sound_release(run_verify, fixtures, repo, pki):
    """Every line, in order, as tools/verify prints them for a signed release."""
    result = run_verify(["--ca", "pki:root.pem", "fixture:signed"])
    lines = result.out.splitlines()
    assert lines[0] == "Building commit %s in a clean clone..." % repo.commit
    assert lines[1] == "The toolchain here is the one in BUILDINFO."
    assert re.fullmatch(r"Primary signature by %s: certificate SHA-256 [0-9a-f]{64}, no time stamp"
                        r" \(it holds only while the signer's certificate is valid\): sound\."
                        % re.escape(PUBLISHER), lines[2])
    assert lines[3] == "Revocation: no certificate names a revocation list."
    assert lines[4] == "%s is the build of commit %s, signed by %s." % (
        fixtures.path("signed"), repo.commit, PUBLISHER)
    assert len(lines) == 5 and result.err == "" and result.status == 0


@pytest.mark.parametrize("make, status, pattern", [
    (lambda path, head: (path.write_bytes(head), os.truncate(path, 3 << 30)), 1,
     NOT_BUILD + r"it is larger than any release \(3221225472 bytes, more than 64 MiB\)\.$"),
    (lambda path, head: (path.write_bytes(head), os.truncate(path, (64 << 20) + 1)), 1,
     NOT_BUILD + r"it is larger than any release \(67108865 bytes, more than 64 MiB\)\.$"),
    (lambda path, head: os.mkfifo(path), 2, r"err:^Cannot read .*RIVuvodaVeder\.exe\.$"),
], ids=["3 GB, sparse", "a byte past the bound", "a FIFO"])
def test_a_file_no_release_can_be_is_not_read(run_verify, repo, reference, tmp_path,
                                              make, status, pattern):
    """FILE is read with a bound: a larger one is refused (it is no build)
    without being read whole, a FIFO without being waited on."""
    path = tmp_path / "RIVuvodaVeder.exe"
    with open(reference.exe, "rb") as f:
        make(path, f.read())
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = run_verify([str(path)])
    check_output(result, [pattern], {"commit": repo.commit})
    assert result.status == status
    # Peak memory in KiB: not the file's gigabytes.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 << 10


def one_commit(repository, files):
    """A repository at REPOSITORY whose one commit holds FILES (path -> text)."""
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(repository, path)), exist_ok=True)
        with open(os.path.join(repository, path), "w") as f:
            f.write(text)
    new_repository(repository, "One commit")
    return repository


@pytest.mark.parametrize("error", [errors.Unsound, errors.CannotTell], ids=["no", "cannot tell"])
def test_a_root_that_cannot_be_made_keeps_its_status(tmp_path, monkeypatch, error):
    """A root refused because Debian's index contradicts its lock is a no (1),
    one that cannot be had a cannot-tell (2), through the build as well."""
    repository = str(tmp_path / "repo")
    os.makedirs(os.path.join(repository, "tools"))
    with open(os.path.join(repository, build.LOCK), "w") as f:
        f.write("suite: bookworm\n")
    new_repository(repository, "A lock")

    class Refused:
        def __init__(self, lock, settings):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *_):
            pass

        def check_started(self):
            return None     # no cached root: it is made

        def made_anew(self, checking=None):
            raise error("hostname's file is not the one Debian's index lists")
    monkeypatch.setattr(build, "Lock", lambda path, name, setting: None)
    monkeypatch.setattr(build, "Root", Refused)
    monkeypatch.setattr(build.userns, "can_enter", lambda: userns.Sandbox(True))
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(error) as raised:
        build.build_commit(repository, "HEAD", str(work), declared.read({}))
    assert "Cannot make the build root of commit HEAD" in str(raised.value)
    assert raised.value.status == error.status


def refused():
    raise errors.ChainError("No sandbox can be entered here (a stand-in's refusal).")


def built_by_a_stand_in(checkout):
    raise errors.ChainError("Built (a stand-in).")


@pytest.mark.parametrize("revision", ["HEAD", "0" * 40], ids=["checked out", "not found"])
@pytest.mark.parametrize("can_enter, expected", [
    (lambda: userns.Sandbox(True), "Cannot check out commit"),
    (refused, "No sandbox can be entered here"),
], ids=["entered", "refused"])
def test_the_sandbox_is_asked_first_though_the_checkout_runs_beside_it(
        tmp_path, monkeypatch, capsys, revision, can_enter, expected):
    """The probe of the sandbox and the checkout run side by side, yet their
    answers come as if one after the other: a sandbox that cannot be entered
    is the refusal, whatever the checkout gave, and one that can is said
    (its line on standard error) before the checkout's own refusal or the
    build. The build of a commit that checks out is a stand-in that fails."""
    repository = one_commit(str(tmp_path / "repo"), {"CMakeLists.txt": "project(old)\n"})
    monkeypatch.setattr(build.userns, "can_enter", can_enter)
    monkeypatch.setattr(build, "build_on_host", built_by_a_stand_in)
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(errors.ChainError) as raised:
        build.build_commit(repository, revision, str(work), declared.read({}))
    if revision == "HEAD" and can_enter is not refused:
        expected = "Built (a stand-in)."
    assert str(raised.value).startswith(expected)
    line = userns.Sandbox(True).line()
    assert capsys.readouterr().err.splitlines() == ([] if can_enter is refused else [line])


def test_a_commit_without_a_lock_is_not_built_without_the_toolchain(tmp_path, monkeypatch):
    """A commit without a lock is built with this machine's toolchain, which
    the chain does not install: where one of its packages is missing, the
    build ends 2 before anything runs in the sandbox, naming the package and
    the command that installs it."""
    repository = one_commit(str(tmp_path / "repo"), {"CMakeLists.txt": "project(old)\n"})
    monkeypatch.setattr(build, "TOOLCHAIN_PACKAGES", ("no-such-package-of-the-tests",))
    monkeypatch.setattr(build.userns, "can_enter", lambda: userns.Sandbox(True))
    monkeypatch.setattr(build.sandbox, "build", lambda *_: pytest.fail("the build ran"))
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(errors.ChainError) as raised:
        build.build_commit(repository, "HEAD", str(work), declared.read({}))
    assert raised.value.status == 2
    assert ("This machine's toolchain, which commit HEAD (it has no build root's lock) is built"
            " with, lacks no-such-package-of-the-tests: install them (as root, \"apt-get install"
            " no-such-package-of-the-tests\")") in str(raised.value)


def test_the_packages_missing_are_those_dpkg_has_not_installed(tmp_path, monkeypatch):
    """dpkg-query's answer read as it gives it: a package installed, one
    whose configuration files alone are left, one half installed, and one it
    does not know (which it says on standard error, ending 1)."""
    stand_in = tmp_path / "bin" / "dpkg-query"
    stand_in.parent.mkdir()
    stand_in.write_text("#!/bin/sh\nprintf 'kept\\tinstalled\\nleft\\tconfig-files\\n"
                        "half\\thalf-installed\\n'\necho 'no packages found matching unknown' >&2\n"
                        "exit 1\n")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (stand_in.parent, os.environ["PATH"]))
    assert build.missing_packages(("left", "kept", "unknown", "half")) == ["left", "unknown", "half"]
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    assert build.missing_packages(("kept",)) == ["kept"]


ROOT_OF = {arch: ["build-root: sha256:%s bookworm %s" % ("a" * 64, arch),
                  "package: cmake 3.25.1-1 %s" % arch, "package: cmake-data 3.25.1-1 all"]
           for arch in ("amd64", "arm64")}


@pytest.mark.parametrize("here, changed, status, line", [
    ("arm64", False, 0, "The toolchain here is the one in BUILDINFO, built in the arm64 root of"
                        " the same lock (the release was built in its amd64 root)."),
    ("arm64", True, 1, "The toolchain here is the one in BUILDINFO, built in the arm64 root of"
                       " the same lock (the release was built in its amd64 root)."),
    ("amd64", False, 0, "The toolchain here is the one in BUILDINFO."),
], ids=["the arm64 root, the same bytes", "the arm64 root, other bytes",
        "the release's own root"])
def test_a_release_of_the_amd64_root_verified_in_the_arm64_root(monkeypatch, capsys, repo,
                                                                  reference, tmp_path, here,
                                                                  changed, status, line):
    """A build in the arm64 root of the release's lock is the release's
    toolchain, said in one line; the bytes decide, as in the release's own
    root, other bytes being no build (1), never "cannot tell"."""
    data = bytearray(open(reference.exe, "rb").read())
    if changed:
        data[0x100] ^= 1
    (tmp_path / "RIVuvodaVeder.exe").write_bytes(bytes(data))
    (tmp_path / "BUILDINFO").write_text(buildinfo.text(repo.commit, reference.toolchain +
                                                       ROOT_OF["amd64"], "none"))

    def builder(repository, commit, work, settings):
        return build.Build(commit, reference.exe, reference.toolchain + ROOT_OF[here], True)
    for name in ("VERIFY_OFFLINE", "VERIFY_CRL_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    capsys.readouterr()
    with pytest.raises(SystemExit) as ended:
        cli.run(verify.main, [str(tmp_path / "RIVuvodaVeder.exe")], builder, repo.path)
    out = capsys.readouterr().out
    assert ended.value.code == status, out
    assert line in out.splitlines() and "differs" not in out
    assert out.splitlines()[-1].startswith(
        "%s is %sthe build of commit %s" % (tmp_path / "RIVuvodaVeder.exe",
                                           "NOT " if changed else "", repo.commit))


def test_verify_runs_git_with_the_environment_it_was_given(repo, builder, reference, tmp_path,
                                                            capsys):
    """git is found on the PATH of the environment that main is given, not
    of this process, and gets that environment."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "git").write_text('#!/bin/sh\necho "$VERIFY_TEST_MARK" >>"$0.seen"\n'
                               f'exec {subprocess.list2cmdline([shutil.which("git")])} "$@"\n')
    (stubs / "git").chmod(0o755)
    environment = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", VERIFY_TEST_MARK="given")
    with pytest.raises(SystemExit) as ended:
        cli.run(verify.main, [reference.exe], builder, repo.path, environment)
    assert ended.value.code == 0, capsys.readouterr()
    assert (stubs / "git.seen").read_text() == "given\n"
