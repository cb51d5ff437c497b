"""tools/verify after its packages (tools/verify --help says what it takes
and answers): proves that FILE is the build of COMMIT by building that commit
in a clean clone (build.build_commit), putting FILE's signature (if any) onto
the fresh build and comparing every byte, and checking the signatures
(notice_release.signature) against the system's roots and those given with
--ca. Its verdict is one line and the status (judge), which tools/release
takes too for the release that it has made.

main takes the build of the commit from its builder, build.build_commit
unless a caller (a test) gives one that has the build ready."""

import os
import shutil
import subprocess
import sys
import tempfile
from typing import Callable, List, Mapping, Optional

from . import ROOT, build, buildinfo, cli, pe, settings as declared
from .cli import say
from .errors import ChainError
from .settings import is_readable_file
from .signature import policy
from .signature.parse import signs_itself


def main(arguments: List[str], builder: Callable[..., build.Build] = build.build_commit,
         repository: str = ROOT, environment: Mapping[str, str] = os.environ) -> int:
    parsed = declared.parse(declared.VERIFY, arguments)
    if parsed is None:
        return 0
    settings = declared.read(environment, declared.VERIFY)
    given, revision = parsed.file, parsed.commit
    # The files are named from where the caller stands.
    path = os.path.realpath(given)
    ca, signer = (parsed.ca and os.path.realpath(parsed.ca),
                  parsed.signer and os.path.realpath(parsed.signer)
                  )  # type: Optional[str], Optional[str]
    if not is_readable_file(path):
        raise ChainError(f"Cannot read {given}.")
    for certificates in filter(None, (ca, signer)):
        if not is_readable_file(certificates):
            raise ChainError(f"Cannot read the certificates {certificates}.")
    options = policy.options(ca, signer, parsed.no_revocation_check, settings)
    found = subprocess.run(["git", "-C", repository, "rev-parse", "--verify", "--quiet",
                            revision + "^{commit}"], stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, text=True, env=settings.environment)
    if found.returncode != 0:
        raise ChainError(f"There is no commit {revision} in {repository}.")
    commit = found.stdout.strip()
    try:
        image = pe.Image(pe.read(path))
    except (pe.NotAnImage, pe.TooLarge) as error:
        say(f"{given} is NOT the build of commit {commit}: {error}.")
        return 1

    work = tempfile.mkdtemp(prefix="notice-verify.", dir="/tmp")
    try:
        say(f"Building commit {commit} in a clean clone...")
        built = builder(repository, commit, work, settings)
        return judge(given, path, image, commit, built, options, signer is not None)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def judge(given: str, path: str, image: pe.Image, commit: str, built: build.Build,
          options: policy.Options, signer_required: bool) -> int:
    """The verdict on the file at path (image, an Image) as the build of
    commit, given that build (a build.Build); SIGNER_REQUIRED: whether
    --signer was given, so that FILE must be signed. Its lines are printed,
    its status returned."""
    other_tools = compare_toolchain(given, path, commit, built)
    signed = image.signed()
    signature, summary = 0, None  # type: int, Optional[str]
    if signed or signer_required:
        verdict = policy.check_image(image, options, report=say)
        signature, summary = verdict.status, verdict.summary()
    expected = expected_bytes(image, commit, built, signed)
    where = pe.first_difference(image, expected)
    if where:
        return judge_difference(given, image, commit, built, expected, where, other_tools,
                                signature, summary)
    return judge_signature(given, commit, signed, signature, summary)


def compare_toolchain(given: str, path: str, commit: str, built: build.Build) -> bool:
    """Whether the release's own record of what built it, when it lies beside
    FILE, names other tools than this build's; the comparison is printed.
    The commit is checked apart, and the signing tool does not make the
    build's bytes."""
    record = os.path.join(os.path.dirname(path), "BUILDINFO")
    if not os.path.isfile(record):
        return False
    info = buildinfo.read(record)
    if info.commit != commit:
        say(f"Note: the BUILDINFO beside {given} names commit {info.commit or '(none)'},"
            f" not {commit}.")
    other_tools, lines = buildinfo.toolchain_report(info, built.toolchain)
    for line in lines:
        say(line)
    return other_tools


def expected_bytes(image: pe.Image, commit: str, built: build.Build, signed: bool) -> bytes:
    """The bytes FILE must be: the build's own (a regular file that the chain
    wrote itself), with FILE's certificate table when FILE is signed."""
    try:
        expected = pe.read(built.exe)
    except pe.TooLarge as error:
        raise ChainError(f"The build of commit {commit} is not a release's size: {error}.")
    if signed:
        try:
            expected = pe.with_certificate_table(expected, image.certificate_table())
        except pe.NotAnImage as error:
            raise ChainError(f"The build of commit {commit} is not a PE image to sign: {error}.")
    return expected


def judge_difference(given: str, image: pe.Image, commit: str, built: build.Build,
                     expected: bytes, where: str, other_tools: bool, signature: int,
                     summary: Optional[str]) -> int:
    """The verdict on a file whose bytes differ from the build's at WHERE: not
    the build (1), unless BUILDINFO names other tools and the commit was built
    with this machine's, when it cannot tell (2) but for an unsound signature."""
    # A signature of the fresh build's bytes on a changed file: it was changed
    # after signing. A signature of FILE's own bytes: other bytes were signed.
    what = f"the first difference is at {where}"
    if image.signed() and not signs_itself(expected) and signs_itself(image.data):
        what = f"it signs other bytes; {what}"
    if not other_tools or built.in_root:
        cause = ("; its BUILDINFO names other tools than the commit's own build root"
                 " (above), the likely cause" if other_tools else "")
        say(f"{given} is NOT the build of commit {commit}: {what}{cause}.")
        return 1
    if signature == 1:
        say(f"{given} is NOT verified as the build of commit {commit}: its signature"
            f" is not sound: {summary}.")
        return 1
    say(f"Cannot tell whether {given} is the build of commit {commit}: {what}, and its"
        " BUILDINFO names other tools than this machine's, with which it was built here"
        " (above), the likely cause.")
    return 2


def judge_signature(given: str, commit: str, signed: bool, signature: int,
                    summary: Optional[str]) -> int:
    """The verdict on a file whose bytes are the build's (with its signature):
    its signature's status (SIGNATURE; SUMMARY its words), or 0 unsigned."""
    if signature == 0:
        say(f"{given} is the build of commit {commit}, {summary if signed else 'unsigned'}.")
        return 0
    if signature == 1:
        if not signed:
            say(f"{given} is NOT verified as the build of commit {commit}: its bytes are that"
                " build, but unsigned, and --signer asks for a signature.")
        else:
            say(f"{given} is NOT verified as the build of commit {commit}: its bytes are that"
                f" build with its signature, but the signature is not sound: {summary}.")
        return 1
    say(f"Cannot tell whether {given} is the build of commit {commit}: its bytes are that"
        f" build with its signature, but {summary}.")
    return 2


if __name__ == "__main__":
    cli.run(main, sys.argv[1:])
