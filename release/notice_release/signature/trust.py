"""The paths from a certificate to the trusted roots (the system's and those
given), each judged whole. The search tries every issuer that signs a
certificate by name and signature (keys.signed_by), within a bound, so that
a fork of a CA (its subject and key, under a root of a forger's own) is one
more path and never stands in for the CA's own; a path counts only when it
ends at a trusted root, byte for byte. Each such path is judged by the rules
along a path (rules.path_usage_problem, rules.path_problem) and by openssl
verify, asked about exactly that path at a moment; where the paths that lead
to none end is put in words. openssl is judged by its exit status alone; its
files lie in a folder of the check's own."""

import datetime
import functools
import hashlib
import os
import subprocess
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple

from asn1crypto import x509

from ..certificates import pem_text, read_certificates, subject, utc
from ..errors import Unsound
from . import rules
from .keys import signed_by
from .rules import Untrusted

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

# A stranger's signature chooses how many certificates it carries and how
# they branch: the search follows no path longer than MAX_DEPTH certificates
# and tries no more than MAX_TRIES issuers (each a certificate of the right
# name tried as the issuer of one on a path), far beyond any real chain,
# and refuses past either bound.
MAX_DEPTH = 10
MAX_TRIES = 100
# The ends named when no path leads to a trusted root; how many more there
# are is said.
ENDS_NAMED = 3


@functools.lru_cache(maxsize=None)
def system_roots() -> Tuple[x509.Certificate, ...]:
    """The system's trusted roots, read once per process."""
    return tuple(read_certificates(SYSTEM_ROOTS)) if os.path.exists(SYSTEM_ROOTS) else ()


@dataclass
class Whose:
    """Whose path is judged, as reasons name it: its chain ("its signer's
    chain") and its certificate ("its signer's certificate"), the purpose
    the path must be for (rules.CODE_SIGNING or TIME_STAMPING), and what
    follows the moment a path is judged at (" (its time stamp's time)")."""
    chain: str
    certificate: str
    purpose: str
    when: str = ""


@dataclass
class Paths:
    """The paths found from one certificate, leaf first, in the order
    found: those that end at a trusted root, and those that end elsewhere
    (at a root that is not trusted, or where no issuer is carried, or where
    each issuer is already on the path: loops)."""
    trusted: list = field(default_factory=list)
    ends: list = field(default_factory=list)
    loops: list = field(default_factory=list)


class Trust:
    """The trusted roots, the search for paths to them, and the judgment of
    each, with openssl's files in folder work."""

    def __init__(self, roots: Iterable[x509.Certificate], work: str) -> None:
        self.roots, self.work = list(roots), work
        self.trusted = {root.dump() for root in self.roots}
        # The roots by subject, as the search looks issuers up.
        self.root_names = by_name(self.roots)

    def write(self, name: str, data: bytes) -> str:
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def openssl(self, *arguments: str) -> bool:
        """Whether the openssl command ends with status 0."""
        return subprocess.run(["openssl", *arguments], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL).returncode == 0

    def paths(self, certificate: x509.Certificate, pool: List[x509.Certificate],
              whose: Whose) -> Paths:
        """Every path from certificate (asn1crypto's) to a root, through the
        certificates of pool and the roots: each certificate's issuers are
        all those of its issuer's name that sign it, the roots first, no
        certificate twice on a path. Unsound past MAX_DEPTH or MAX_TRIES,
        naming the bound."""
        names = by_name(pool)
        found, tries = Paths(), 0
        signs: Dict[Tuple[bytes, bytes], bool] = {}

        def issues(issuer: x509.Certificate, child: x509.Certificate) -> bool:
            # By the issuer's key, which a fork shares with its CA: each
            # signature is checked once.
            key = (child.dump(), issuer.public_key.dump())
            if key not in signs:
                signs[key] = signed_by(child, issuer)
            return signs[key]

        stack = [[certificate]]
        while stack:
            path = stack.pop()
            last = path[-1]
            if last.dump() in self.trusted and last.self_issued or issues(last, last):
                (found.trusted if last.dump() in self.trusted else found.ends).append(path)
                continue
            on_path = {c.dump() for c in path}
            issuers: List[x509.Certificate] = []
            looped = False
            for candidate in unique(self.root_names.get(last.issuer.hashable, [])
                                    + names.get(last.issuer.hashable, [])):
                if candidate.dump() in on_path:
                    looped = looped or issues(candidate, last)
                    continue
                tries += 1
                if tries > MAX_TRIES:
                    raise Unsound("%s has more paths to a root than a check tries (%d)"
                                  % (whose.certificate, MAX_TRIES))
                if issues(candidate, last):
                    issuers.append(candidate)
            if issuers and len(path) == MAX_DEPTH:
                raise Unsound("%s has a path to a root longer than a check follows (%d"
                              " certificates)" % (whose.certificate, MAX_DEPTH))
            if not issuers:
                found.ends.append(path)
                if looped:
                    found.loops.append(path)
            # The first issuer is followed first.
            stack.extend(path + [issuer] for issuer in reversed(issuers))
        return found

    def verified(self, path: List[x509.Certificate], moment: datetime.datetime) -> bool:
        """Whether openssl verify accepts exactly path at moment: its first
        certificate, its own intermediates as the only untrusted ones, and
        its own root as the only trusted one (no default store or folder)."""
        leaf = self.write("leaf.pem", pem_text(path[:1]))
        root = self.write("root.pem", pem_text(path[-1:]))
        untrusted = ["-untrusted", self.write("untrusted.pem", pem_text(path[1:-1]))] \
            if len(path) > 2 else []
        return self.openssl("verify", "-no-CApath", "-no-CAstore", "-CAfile", root, *untrusted,
                            "-attime", str(int(moment.timestamp())), leaf)

    def problem(self, path: List[x509.Certificate], moment: datetime.datetime,
                whose: Whose) -> Optional[str]:
        """Why path (one that ends at a trusted root) does not hold for
        whose purpose at moment, as words, or None: the extended key
        usages along it, then each certificate's validity and each issuer's
        constraints, then openssl's verdict on that same path."""
        problem = rules.path_usage_problem(path, whose.purpose)
        if problem:
            return "%s is not for %s: %s" % (whose.chain, rules.USES[whose.purpose], problem)
        problem = rules.path_problem(path, moment)
        if problem:
            return "%s does not hold at %s%s: %s" % (whose.chain, utc(moment), whose.when, problem)
        if not self.verified(path, moment):
            return "%s to the trusted root %s is refused by openssl verify at %s%s" % (
                whose.chain, named(path[-1]), utc(moment), whose.when)
        return None

    def sound_paths(self, found: Paths, moment: datetime.datetime,
                    whose: Whose) -> List[List[x509.Certificate]]:
        """The paths of found (Paths) that end at a trusted root and hold
        at moment, in order: at least one. Else Unsound with the reason of
        the first that ends at a trusted root, or Untrusted, naming where
        the paths end, when none does."""
        sound: List[List[x509.Certificate]] = []
        first: Optional[str] = None
        for path in found.trusted:
            problem = self.problem(path, moment, whose)
            if problem is None:
                sound.append(path)
            elif first is None:
                first = problem
        if sound:
            return sound
        if first:
            raise Unsound(first)
        raise Untrusted("%s does not lead to a trusted root, or is not valid, at %s%s%s"
                        % (whose.certificate, utc(moment), whose.when, self.where_it_ends(found)))

    def where_it_ends(self, found: Paths) -> str:
        """Words that name where the paths of found (Paths, none of which
        ends at a trusted root) end, so that a root can be looked up: for
        each of the first ENDS_NAMED distinct ends, the subject and SHA-256
        of its last certificate, a root that is not trusted here or one
        whose issuer the signature does not carry; then how many more."""
        ends = unique([path[-1] for path in found.ends])
        looped = {path[-1].dump() for path in found.loops}
        words = []
        for last in ends[:ENDS_NAMED]:
            if last.dump() in looped:
                words.append("%s, whose issuers are on the path before it" % named(last))
            elif signed_by(last, last):
                words.append("the root %s, which is not trusted here: give it with --ca if it is"
                             " the one you trust" % named(last))
            else:
                key_id = last.authority_key_identifier
                words.append("%s, issued by %s%s, which the signature does not carry and which is"
                             " not trusted here: give that root with --ca if it is the one you"
                             " trust" % (named(last), subject(last.issuer),
                                         " (key identifier %s)" % key_id.hex() if key_id else ""))
        if not words:
            return ""
        more = "; %d more paths end elsewhere" % (len(ends) - ENDS_NAMED) \
            if len(ends) > ENDS_NAMED else ""
        return "; its chain ends at " + "; another ends at ".join(words) + more


def by_name(certificates: Iterable[x509.Certificate]) -> Dict[bytes, List[x509.Certificate]]:
    """The asn1crypto certificates by their subject, as a name compares."""
    found: Dict[bytes, List[x509.Certificate]] = {}
    for certificate in certificates:
        found.setdefault(certificate.subject.hashable, []).append(certificate)
    return found


def unique(certificates: Iterable[x509.Certificate]) -> List[x509.Certificate]:
    """certificates without a second of the same bytes, in order."""
    seen: set = set()
    kept: List[x509.Certificate] = []
    for certificate in certificates:
        if certificate.dump() not in seen:
            seen.add(certificate.dump())
            kept.append(certificate)
    return kept


def named(certificate: x509.Certificate) -> str:
    """A certificate as the words name it: its subject and SHA-256."""
    return "%s (SHA-256 %s)" % (subject(certificate.subject),
                                hashlib.sha256(certificate.dump()).hexdigest())
