"""Chains to the trusted roots: the system's and those given, found by names
and signatures (keys.signed_by), and checked by openssl verify at a moment;
and where a chain that leads to none ends. openssl is judged by its exit
status alone; its files lie in a folder of the check's own."""

import functools
import hashlib
import os
import subprocess

from ..certificates import pem_text, read_certificates, subject
from .keys import signed_by

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


@functools.lru_cache(maxsize=None)
def system_roots():
    """The system's trusted roots, read once per process."""
    return tuple(read_certificates(SYSTEM_ROOTS)) if os.path.exists(SYSTEM_ROOTS) else ()


class Trust:
    """The trusted roots, and openssl's checks against them, with their files
    in folder work."""

    def __init__(self, roots, work):
        self.roots, self.work = list(roots), work
        self.roots_file = self.write("roots.pem", pem_text(self.roots))

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def openssl(self, *arguments):
        """Whether the openssl command ends with status 0."""
        return subprocess.run(["openssl", *arguments], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL).returncode == 0

    def chain(self, certificate, pool):
        """The path from certificate to a root, by names and signatures."""
        path = [certificate]
        while not signed_by(path[-1], path[-1]) and len(path) < 10:
            issuer = next((c for c in pool + self.roots if signed_by(path[-1], c)), None)
            if issuer is None:
                break
            path.append(issuer)
        return path

    def trusted(self, certificate, pool, moment):
        """Whether openssl builds a chain from certificate to the roots at moment."""
        leaf = self.write("leaf.pem", pem_text([certificate]))
        untrusted = self.write("untrusted.pem", pem_text(pool + [certificate]))
        return self.openssl("verify", "-CAfile", self.roots_file, "-untrusted", untrusted,
                            "-attime", str(int(moment.timestamp())), leaf)

    def where_it_ends(self, certificate, pool):
        """Words that name where the path from certificate ends when it does
        not lead to a trusted root, so that its root can be looked up: the
        subject and SHA-256 of the last certificate found, a root that is not
        trusted here or one whose issuer the signature does not carry."""
        last = self.chain(certificate, pool)[-1]
        named = "%s (SHA-256 %s)" % (subject(last.subject),
                                     hashlib.sha256(last.dump()).hexdigest())
        if any(last.dump() == root.dump() for root in self.roots):
            return ""
        if signed_by(last, last):
            return "; its chain ends at the root %s, which is not trusted here: give it with" \
                " --ca if it is the one you trust" % named
        key_id = last.authority_key_identifier
        return "; its chain ends at %s, issued by %s%s, which the signature does not carry and" \
            " which is not trusted here: give that root with --ca if it is the one you trust" % (
                named, subject(last.issuer),
                " (key identifier %s)" % key_id.hex() if key_id else "")
