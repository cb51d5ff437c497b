"""tools/release after its packages (tools/release --help says what it takes,
its settings and its statuses): makes a release of the checked-out commit in
a folder, with one rename. It builds the commit in a clean clone
(build.build_commit), signs the build the one way that the settings choose
(signing_way: each setting's part in the ways of signing is declared with it
in notice_release.settings) or none, and checks the result with
tools/verify's verdict (verify.judge) before anything is published.

The processes that it runs are git (the checked-out commit, and the build's
clean clone), dpkg-query (the signing tool's package, for BUILDINFO), the
build's sandbox, and osslsigncode, the one that signs; the password or PIN
reaches osslsigncode in its file alone."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Type
from . import ROOT, build, buildinfo, certificates, cli, pe, pkcs11, settings as declared, verify
from .buildroot import availability, sources
from .buildroot.lock import read_from_commit
from .cli import say
from .errors import ChainError, NotReleased, Unsound
from .move_into_place import move_into_place
from .signature import policy
from .signature.parse import Signature

EXE, SUMS, INFO = "RIVuvodaVeder.exe", "SHA256SUMS", "BUILDINFO"
RELEASE_FILES = sorted([EXE, SUMS, INFO])
DESCRIPTION = "Orvelin Plugin Placeholder EXE"
# The signing settings by name, in their declared order: each one's part in
# the ways of signing is its declaration's (settings.SigningRole).
SIGNING = {s.name: s.way for s in declared.SETTINGS if s.way}


def signing_way(settings: declared.Settings) -> Optional[str]:
    """The way to sign that SETTINGS choose (as settings.read read them): the
    setting that chose it, or None (unsigned); ChainError (2) for settings
    that do not go together."""
    given = [name for name in SIGNING if name in settings.given]
    choosing = [name for name, role in SIGNING.items() if role.chooses]
    chosen = [name for name in given if SIGNING[name].chooses]
    if len(chosen) > 1:
        raise ChainError("%s are all set: a release is signed one way at a time, so set one."
                         % " and ".join(chosen))
    way = SIGNING[chosen[0]].chooses if chosen else None
    stray = sorted(name for name in given if not SIGNING[name].chooses
                   and declared.ANY_WAY not in SIGNING[name].used_by
                   and way not in SIGNING[name].used_by)
    if stray:
        users = [name for name in choosing
                 if any(SIGNING[name].chooses in SIGNING[other].used_by for other in stray)]
        raise ChainError("%s %s only when %s; unset %s, or set the way that uses %s."
                         % (", ".join(stray), "is used" if len(stray) == 1 else "are used",
                            " or ".join(users) or "signing",
                            "it" if len(stray) == 1 else "them",
                            "it" if len(stray) == 1 else "them"))
    missing = [name for name, role in SIGNING.items()
               if way in role.needed_by and name not in settings.given]
    if missing:
        raise ChainError("%s is set, but not %s, which it needs." % (chosen[0],
                                                                     ", ".join(missing)))
    if way == declared.TOKEN:
        pkcs11.parse_uri(given_value(settings.sign_pkcs11_uri))
    return chosen[0] if chosen else None


def given_value(value: Optional[str]) -> str:
    """The value of a setting that the way of signing chooses or needs,
    which signing_way has made sure is set."""
    assert value is not None
    return value


def folder_problem(out: str) -> Optional[str]:
    """Why the release may not go into folder out, or None: it may when out
    is missing, an empty folder, or a previous release (the three files, as
    plain files, and nothing else)."""
    if not os.path.lexists(out):
        return None
    if os.path.islink(out) or not os.path.isdir(out):
        return f"{out} is not a folder; nothing was written to it."
    with os.scandir(out) as entries:
        found = sorted((entry.name, entry.is_file(follow_symlinks=False)) for entry in entries)
    if found and found != [(name, True) for name in RELEASE_FILES]:
        return (f"{out} holds other things than a previous release ({EXE}, {SUMS} and {INFO}"
                " alone), so it is left as it is; give a new or empty folder.")
    return None


def unwritable(out: str) -> Optional[str]:
    """Why the release cannot be written into folder out, or None: the
    nearest folder that exists of out's parent and its own parents must be
    one that this user may write, as the release is made beside out."""
    folder = os.path.dirname(out)
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
        return None
    return (f"The release cannot be written to {out}: this user may not write {folder},"
            " where it is made before it is put in place; give another DIR.")


def refuse_other_folder(out: str) -> None:
    problem = folder_problem(out)
    if problem:
        raise NotReleased(problem)


def checked_out(repository: str, environment: Mapping[str, str]) -> str:
    """The checked-out commit, git run with ENVIRONMENT; NotReleased when
    tracked files have uncommitted changes, as a release of them could never
    be verified against it."""
    changes = subprocess.run(["git", "-C", repository, "status", "--porcelain",
                              "--untracked-files=no"], stdout=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL, env=environment)
    if changes.returncode != 0:
        raise ChainError(f"{repository} is not a git checkout.")
    if changes.stdout:
        raise NotReleased("Tracked files have uncommitted changes; commit or stash them first,"
                         " since a release of this tree could never be verified against a"
                         " commit:\n" + changes.stdout.rstrip("\n"))
    return subprocess.run(["git", "-C", repository, "rev-parse", "--verify", "HEAD"],
                          stdout=subprocess.PIPE, text=True, check=True,
                          env=environment).stdout.strip()


class Way:
    """One way of signing (this class itself: none): checked before the
    build (check), it then makes the release's file from the build (make) and
    says how, for BUILDINFO (signing), and by whose certificate (signer)."""
    signing = buildinfo.UNSIGNED
    signer: Optional[str] = None  # the signer's subject, once known

    def __init__(self, settings: declared.Settings, out: str) -> None:
        self.settings, self.out = settings, out

    def check(self) -> None:
        say("None of SIGN_PKCS12, SIGN_PKCS11_URI and SIGN_SIGNED_FILE is set: this release is"
            " not signed.")

    def make(self, commit: str, built: build.Build, exe: str) -> None:
        shutil.copyfile(built.exe, exe)


class WithOsslsigncode(Way):
    """Signing by osslsigncode, with only the options that 2.5 (Debian 12) and
    2.9 both have."""

    def key_options(self) -> List[str]:
        raise NotImplementedError

    def make(self, commit: str, built: build.Build, exe: str) -> None:
        settings = self.settings
        url = settings.sign_timestamp_url
        if url:
            say(f"Time-stamping the signature at {url}.")
        else:
            say("SIGN_TIMESTAMP_URL is not set: the signature carries no time stamp, so it"
                " holds only while the signing certificate is valid.")
        command = ["osslsigncode", "sign", "-h", "sha256", "-n", DESCRIPTION, *self.key_options()]
        if settings.sign_password_file:
            command += ["-readpass", settings.sign_password_file]
        if url:
            command += ["-ts", url]
        command += ["-in", built.exe, "-out", exe]
        # Its environment is the caller's (a token's module may read settings
        # of its own there) without the release's settings, as read made it.
        timeout = settings.sign_timestamp_timeout
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=settings.environment,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise NotReleased(f"Signing did not end within {timeout} seconds"
                             f" (SIGN_TIMESTAMP_TIMEOUT)"
                             + (f": the time-stamp server at {url} did not answer" if url else "")
                             + f"; nothing was written to {self.out}.")
        if done.returncode != 0:
            raise NotReleased(done.stdout.decode("utf-8", errors="replace").rstrip("\n")
                             + "\nSigning failed (osslsigncode's messages above say why"
                             + (f"; the time-stamp server at {url} may be down" if url else "")
                             + f"); nothing was written to {self.out}.")
        self.signing = self.signing_line()

    def tool(self) -> str:
        """The osslsigncode that signs: the one on the PATH that it gets."""
        path = self.settings.environment.get("PATH", os.defpath)
        return shutil.which("osslsigncode", path=path) or "osslsigncode"

    def signing_line(self) -> str:
        return buildinfo.signing_line(self.tool(), self.settings.environment)


class WithPkcs12(WithOsslsigncode):
    def check(self) -> None:
        try:
            self.signer = certificates.pkcs12_may_sign(given_value(self.settings.sign_pkcs12),
                                                     self.settings.sign_password_file)
        except Unsound as error:
            raise NotReleased(f"SIGN_PKCS12: refusing to sign with"
                             f" {self.settings.sign_pkcs12}: {error}; nothing was written"
                             f" to {self.out}.")

    def key_options(self) -> List[str]:
        return ["-pkcs12", given_value(self.settings.sign_pkcs12)]


class WithToken(WithOsslsigncode):
    """A key in a PKCS#11 token: before signing, the certificate must be
    one that may sign code, and of the token's key, as the token says when
    asked with the PIN, once."""

    def check(self) -> None:
        settings = self.settings
        module = given_value(settings.sign_pkcs11_module)
        uri = pkcs11.parse_uri(given_value(settings.sign_pkcs11_uri))
        certificate = certificates.leaf_certificate(given_value(settings.sign_cert), "SIGN_CERT")
        where = pkcs11.describe(uri)
        try:
            self.signer = certificates.may_sign(certificate)
            pin = pkcs11.read_pin(given_value(settings.sign_password_file))
            key = pkcs11.token_public_key(module, uri, pin)
            certificates.same_key(certificate, key, where)
        except Unsound as error:
            raise NotReleased(f"SIGN_PKCS11_URI: refusing to sign with the {where}: {error}"
                             f"{'' if str(error).endswith('.') else '.'}"
                             f" Nothing was written to {self.out}.")
        say(f"The {where} is the key of SIGN_CERT's {self.signer}.")

    def key_options(self) -> List[str]:
        return ["-pkcs11module", given_value(self.settings.sign_pkcs11_module),
                "-key", given_value(self.settings.sign_pkcs11_uri),
                "-certs", given_value(self.settings.sign_cert)]

    def signing_line(self) -> str:
        return buildinfo.signed_with_token(self.tool(),
                                           given_value(self.settings.sign_pkcs11_module),
                                           self.settings.environment)


class Elsewhere(Way):
    """The build signed elsewhere and brought back: taken, byte for byte, only
    when it is this build with a certificate table added and its signature is
    sound, as tools/verify would say."""

    def check(self) -> None:
        given = given_value(self.settings.sign_signed_file)
        self.data = pe.read(given)
        try:
            self.image = pe.Image(self.data)
        except pe.NotAnImage as error:
            raise NotReleased(f"SIGN_SIGNED_FILE: {given} is not a PE image ({error}); nothing was"
                             f" written to {self.out}.")
        if not self.image.signed():
            raise NotReleased(f"SIGN_SIGNED_FILE: {given} is not signed; nothing was written to"
                             f" {self.out}.")

    def make(self, commit: str, built: build.Build, exe: str) -> None:
        given = given_value(self.settings.sign_signed_file)
        # The bytes read once are the ones judged and published.
        with open(exe, "wb") as f:
            f.write(self.data)
        status = verify_status(given, exe, self.image, commit, built, self.settings)
        if status != 0:
            error = NotReleased if status == 1 else ChainError
            raise error(f"SIGN_SIGNED_FILE: {given} is not taken (the verdict above says why);"
                        f" nothing was written to {self.out}.")
        self.signer = Signature(self.image.signature()).signer
        self.signing = buildinfo.signed_elsewhere(self.signer)


# Each way's class, by the setting that chooses it (None: unsigned).
WAY_CLASSES: Dict[Optional[str], Type[Way]] = {
    None: Way, "SIGN_PKCS12": WithPkcs12, "SIGN_PKCS11_URI": WithToken,
    "SIGN_SIGNED_FILE": Elsewhere}


def options(settings: declared.Settings) -> policy.Options:
    return policy.options(settings.sign_verify_ca, None, False, settings)


def verify_status(given: str, path: str, image: pe.Image, commit: str, built: build.Build,
                  settings: declared.Settings) -> int:
    """tools/verify's verdict on the file at path (image, a pe.Image) as
    commit's build, built: its lines printed, its status returned."""
    return verify.judge(given, path, image, commit, built, options(settings), False)


def sums(folder: str, names: Sequence[str]) -> str:
    """SHA256SUMS's text for the files names in folder, as sha256sum writes it."""
    lines = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            lines.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    return "".join(lines)


def refuse_stale_lock(repository: str, commit: str, work: str,
                      settings: declared.Settings) -> None:
    """Refuses a commit whose lock pins a file that cannot be had and vouched
    for, before anything else is done, with tools/build-root status's words
    (a release of it could be made nowhere else, nor verified); a ChainError
    when that cannot be told."""
    lock = read_from_commit(repository, commit, work, settings.environment,
                            settings.build_root_architecture)
    if lock is None or not lock.files:
        return
    said = availability.of(lock, settings, sources.of(settings, lock.suite))
    if said.status == 1:
        raise NotReleased("\n".join(said.lines()) + "\nNo release was made.")
    if said.status != 0:
        raise ChainError("\n".join(said.lines()))


def release(out: str, settings: declared.Settings, way: Optional[str], repository: str,
            builder: Callable[..., build.Build] = build.build_commit) -> int:
    """Makes the release of repository's checked-out commit in folder out,
    signed the WAY that SETTINGS choose (see signing_way)."""
    refuse_other_folder(out)
    problem = unwritable(out)
    if problem:
        raise ChainError(problem)
    commit = checked_out(repository, settings.environment)
    work = tempfile.mkdtemp(prefix="notice-release.", dir="/tmp")
    stage = None
    try:
        refuse_stale_lock(repository, commit, work, settings)
        # The way of signing that WAY names, ready to sign.
        how = WAY_CLASSES[way](settings, out)
        how.check()
        say(f"Building commit {commit} in a clean clone...")
        built = builder(repository, commit, work, settings)
        made = os.path.join(work, "out")
        os.mkdir(made)
        exe = os.path.join(made, EXE)
        how.make(commit, built, exe)

        # The release is made in a folder beside out, checked there, and
        # renamed into out's place whole, so that no reader sees new files
        # beside old ones.
        parent = os.path.dirname(out)
        os.makedirs(parent, exist_ok=True)
        stage = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.new.", dir=parent)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(stage, 0o777 & ~umask)
        shutil.copyfile(exe, os.path.join(stage, EXE))
        with open(os.path.join(stage, INFO), "w") as f:
            f.write(buildinfo.text(commit, built.toolchain, how.signing))
        with open(os.path.join(stage, SUMS), "w") as f:
            f.write(sums(stage, [EXE, INFO]))

        if way != "SIGN_SIGNED_FILE":
            say("Checking the release as tools/verify checks it...")
            staged = os.path.join(stage, EXE)
            if verify_status(os.path.join(out, EXE), staged, pe.Image(pe.read(staged)), commit,
                             built, settings) != 0:
                raise NotReleased("tools/verify does not accept the release (its verdict above says"
                                 f" why), so it is not published; nothing was written to {out}.")
        refuse_other_folder(out)
        move_into_place(stage, out)
    finally:
        # What is left at the stage's path is the previous release, if one was replaced.
        if stage:
            shutil.rmtree(stage, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    signed = f"signed by {how.signer}" if way else "unsigned"
    say(f"Released commit {commit} in {out}, {signed}:")
    with open(os.path.join(out, SUMS)) as f:
        say(f.read().rstrip("\n"))
    return 0


def main(arguments: List[str], environment: Mapping[str, str] = os.environ,
         repository: str = ROOT, builder: Callable[..., build.Build] = build.build_commit) -> int:
    given = declared.parse(declared.RELEASE, arguments)
    if given is None:
        return 0
    # DIR and the settings' files are named from where the caller stands.
    out = os.path.realpath(given.dir or os.path.join(repository, "dist"))
    settings = declared.read(environment, declared.RELEASE)
    return release(out, settings, signing_way(settings), repository, builder)


if __name__ == "__main__":
    # The command's settings come from a copy of the environment, read once by
    # main; the process's own environment, which every process that the
    # release starts inherits unless it is given one (gpgv, openssl, tar,
    # the sandbox's probes), keeps none of the signing settings, which are
    # for the signing step alone.
    given = dict(os.environ)
    for name in [name for name in os.environ if name.startswith(declared.FAMILY)]:
        del os.environ[name]
    cli.run(main, sys.argv[1:], given)
