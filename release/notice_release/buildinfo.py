"""A release's BUILDINFO: its record of what built it, one "name: value" line
each, in this order: the commit; the tools that made the executable (see
build.TOOLCHAIN_SCRIPT); in a release built in its build root, that root's
"build-root:" line and a "package:" line for each of its packages; last, how
it was signed ("signing:"). tools/release writes it (text), tools/verify
reads it (read).

Everything but the commit and the signing tool is what made the bytes: the
toolchain, which a verifier compares with its own build's."""

import os
import subprocess
from dataclasses import dataclass
from typing import Iterable, List, Mapping, Optional, Sequence, Set, Tuple

from .errors import ChainError

# How many of the lines that differ are shown, on each side.
SHOWN = 10


@dataclass
class BuildInfo:
    commit: Optional[str]   # the commit it names, or None
    toolchain: List[str]    # the lines that made the bytes, in order
    signing: Optional[str]  # the signing tool, or None


def text(commit: str, toolchain: Iterable[str], signing: str) -> str:
    """BUILDINFO's text for a release of commit, built by toolchain (a build's
    lines), signed as signing says (see the signing_* functions)."""
    return "".join(line + "\n" for line in ["commit: " + commit, *toolchain, "signing: " + signing])


def parse(text: str) -> BuildInfo:
    commit: Optional[str] = None
    signing: Optional[str] = None
    toolchain: List[str] = []
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()     # the final newline ends the last line
    for line in lines:
        if line.startswith("commit: "):
            commit = line[len("commit: "):] if commit is None else commit
        elif line.startswith("signing: "):
            signing = line[len("signing: "):] if signing is None else signing
        else:
            toolchain.append(line)
    return BuildInfo(commit, toolchain, signing)


def read(path: str) -> BuildInfo:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return parse(f.read())
    except OSError as error:
        raise ChainError("cannot read %s: %s" % (path, error.strerror))


def toolchain_report(info: BuildInfo, here: Sequence[str]) -> Tuple[bool, List[str]]:
    """The lines that say whether the toolchain in info is the one here (a
    build's toolchain lines); the toolchains are compared as sets of lines,
    and one listed in another architecture's root of the same lock is the
    same toolchain (see other_root). (whether they differ, the lines)."""
    theirs, ours = set(info.toolchain), set(here)
    if theirs == ours:
        return False, ["The toolchain here is the one in BUILDINFO."]
    architectures = other_root(info.toolchain, here)
    if architectures:
        return False, ["The toolchain here is the one in BUILDINFO, built in the %s root of the"
                       " same lock (the release was built in its %s root)." % architectures]
    lines = ["The toolchain here differs from the one in BUILDINFO,"
             " so the bytes may differ for that reason alone:"]
    for label, unsorted in (("release:", theirs - ours), ("here:   ", ours - theirs)):
        only = sorted(unsorted)
        lines += ["  %s %s" % (label, line) for line in only[:SHOWN]]
        if len(only) > SHOWN:
            lines.append("  %s ... and %d more lines" % (label, len(only) - SHOWN))
    return True, lines


def root_of(lines: Iterable[str]) -> Optional[Tuple[str, ...]]:
    """The build-root line's lock hash, suite and architecture among a
    toolchain's LINES, or None."""
    words: List[str] = next((line.split()[1:] for line in lines
                             if line.startswith("build-root: ")), [])
    return tuple(words) if len(words) == 3 else None


def other_root(release: Sequence[str], here: Sequence[str]) -> Optional[Tuple[str, str]]:
    """(here's architecture, the release's) when the toolchain lines HERE
    were listed in another architecture's root of the same lock as the lines
    RELEASE were: every line alike but the root's architecture, the same
    packages at the same versions, each of the root's own architecture or
    "all" on both sides (the lock pins an arch:all package's file once, for
    every root). None otherwise."""
    theirs, ours = root_of(release), root_of(here)
    if not theirs or not ours or theirs[:2] != ours[:2] or theirs[2] == ours[2]:
        return None

    def alike(lines: Iterable[str], architecture: str) -> Set[str]:
        kept = set()
        for line in lines:
            words = line.split()
            if line.startswith("build-root: "):
                line = "build-root: " + " ".join(words[1:3])
            elif line.startswith("package: ") and len(words) == 4 and words[3] == architecture:
                line = " ".join(words[:3] + ["(the root's)"])
            kept.add(line)
        return kept
    if alike(release, theirs[2]) != alike(here, ours[2]):
        return None
    return ours[2], theirs[2]


UNSIGNED = "none"


def signed_with_token(tool_path: str, module: str, environment: Mapping[str, str]) -> str:
    """The "signing:" value of a release signed by the osslsigncode at
    tool_path with a key on a PKCS#11 token, reached through module (see
    signing_line for ENVIRONMENT)."""
    return "%s, the key on a PKCS#11 token (module %s)" % (signing_line(tool_path, environment),
                                                          os.path.basename(module))


def signed_elsewhere(signer: str) -> str:
    """The "signing:" value of a release signed elsewhere, by signer (the
    signing certificate's subject)."""
    return "elsewhere, by %s (the file brought back, checked as tools/verify checks it)" % signer


def signing_line(tool_path: str, environment: Mapping[str, str]) -> str:
    """BUILDINFO's "signing:" value for the osslsigncode at TOOL_PATH: its
    Debian package and version, read from dpkg's database, when that package
    holds the file; else the tool's own version line (the only record of it
    that a tool from no package gives) and its path. dpkg-query or the tool
    runs with ENVIRONMENT, the command's (settings.Settings.environment)."""
    real = os.path.realpath(tool_path)
    packaged = False
    for listing in ('osslsigncode.list', 'osslsigncode:amd64.list'):
        try:
            with open(os.path.join('/var/lib/dpkg/info', listing), encoding='utf-8') as f:
                packaged = packaged or any(os.path.realpath(line.rstrip('\n')) == real for line in f)
        except OSError:
            pass
    if packaged:
        fields = subprocess.run(['dpkg-query', '-W', '-f=${source:Upstream-Version}\n${Version}',
                                 'osslsigncode'], stdout=subprocess.PIPE, text=True,
                                env=environment)
        if fields.returncode == 0:
            upstream, version = fields.stdout.split('\n')
            return f'osslsigncode {upstream} (Debian osslsigncode {version})'
    words = subprocess.run([real, '-v'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, env=environment).stdout.split('\n')[0]
    return f'{words.removesuffix(", using:")} ({real}, from no Debian package)'

