"""Revocation: each certificate of a chain is checked against the revocation
lists it names, each signed by the next certificate of that chain, and
fetched over HTTP once per check and within a time limit; of several
chains, the first that none revokes is the one that holds."""

import datetime
import http.client
import threading
import urllib.request
from typing import Any, Dict, List, Optional, Sequence, Tuple

from asn1crypto import x509

from cryptography import x509 as cx509

from ..certificates import subject, utc, utc_time
from ..errors import CannotTell, ChainError, Unsound
from ..settings import Settings
from .keys import public_key

def checking(no_revocation_check: bool, given: Settings
             ) -> Tuple[bool, Optional[str], float]:
    """(whether to check, why not, the time limit of each fetch in seconds)
    from the option --no-revocation-check and the command's settings GIVEN
    (VERIFY_OFFLINE and VERIFY_CRL_TIMEOUT)."""
    if no_revocation_check:
        why_not = "--no-revocation-check"
    elif given.verify_offline:
        why_not = "VERIFY_OFFLINE=1"
    else:
        why_not = None
    return why_not is None, why_not, given.verify_crl_timeout


class Revocation:
    def __init__(self, enabled: bool, timeout: float) -> None:
        self.enabled, self.timeout = enabled, timeout
        self.fetched: Dict[str, cx509.CertificateRevocationList] = {}  # URL: the list read from it
        self.tried: List[str] = []     # every URL fetched from, in order
        self.responders: List[str] = []    # OCSP responders named where no list is, not asked

    def fetch(self, url: str) -> cx509.CertificateRevocationList:
        """The revocation list at url, read within the time limit."""
        if url in self.fetched:
            return self.fetched[url]
        self.tried.append(url)
        # The whole fetch, however slowly a server answers, is bounded: it runs
        # in a thread that is given up on at the time limit.
        result: Dict[str, Any] = {}

        def get() -> None:
            try:
                with urllib.request.urlopen(url, timeout=self.timeout) as answer:
                    result["body"] = answer.read(64 << 20)
            # urllib's errors are OSErrors (URLError, a time-out), an HTTP
            # answer cut short is an HTTPException, and a bad URL a ValueError.
            except (OSError, http.client.HTTPException, ValueError) as error:
                result["error"] = getattr(error, "reason", error)
        thread = threading.Thread(target=get, daemon=True)
        thread.start()
        thread.join(self.timeout)
        if thread.is_alive() or isinstance(result.get("error"), TimeoutError):
            raise CannotTell("the revocation list at %s did not come within %g s" % (url, self.timeout))
        if "error" in result:
            raise CannotTell("the revocation list at %s cannot be fetched (%s)" % (url, result["error"]))
        body = result["body"]
        try:
            crl = (cx509.load_pem_x509_crl(body) if body.lstrip().startswith(b"-----")
                   else cx509.load_der_x509_crl(body))
        except ValueError:
            raise CannotTell("what %s sent is not a revocation list" % url)
        self.fetched[url] = crl
        return crl

    def check(self, path: Sequence[x509.Certificate]) -> None:
        """Checks each certificate of path (a chain, leaf first) against the
        revocation lists it names, each signed by the next one of path."""
        if not self.enabled:
            return
        for child, issuer in zip(path, path[1:]):
            points = child.crl_distribution_points_value
            urls = [name.native for point in points or []
                    if point["distribution_point"].name == "full_name"
                    for name in point["distribution_point"].chosen
                    if name.name == "uniform_resource_identifier"]
            if points and not any(u.startswith(("http://", "https://")) for u in urls):
                raise CannotTell("%s names no revocation list that can be fetched over HTTP"
                                 % subject(child.subject))
            # A certificate that says to ask an OCSP responder, and names no
            # revocation list, cannot be told sound here: this check reads
            # revocation lists only.
            responders = ocsp_responders(child)
            if responders and not urls:
                self.responders.extend(responders)
                raise CannotTell("the certificate of %s names only an OCSP responder (%s) to"
                                 " tell whether it is revoked, and OCSP is not asked here"
                                 % (subject(child.subject), ", ".join(responders)))
            for url in urls:
                if not url.startswith(("http://", "https://")):
                    continue
                crl = self.fetch(url)
                if (crl.issuer.public_bytes() != issuer.subject.dump()
                        or not crl.is_signature_valid(public_key(issuer))):
                    raise CannotTell("the revocation list at %s is not signed by %s"
                                     % (url, subject(issuer.subject)))
                next_update = utc_time(crl, "next_update")
                if next_update and next_update < datetime.datetime.now(datetime.timezone.utc):
                    raise CannotTell("the revocation list at %s is out of date" % url)
                revoked = crl.get_revoked_certificate_by_serial_number(child.serial_number)
                if revoked is not None:
                    revoked_on = utc_time(revoked, "revocation_date")
                    # Each entry of a revocation list is dated.
                    assert revoked_on is not None
                    raise Unsound("the certificate of %s was revoked on %s (%s)"
                                  % (subject(child.subject), utc(revoked_on), url))

    def first_unrevoked(self, paths: Sequence[Sequence[x509.Certificate]]
                        ) -> Optional[Sequence[x509.Certificate]]:
        """The first of paths (chains, leaf first, each judged apart by
        check) of which no certificate is revoked; paths[0] when revocation
        is not checked. When none passes: the first CannotTell, as a chain
        that could not be told may hold, else the first Unsound."""
        if not self.enabled:
            return paths[0] if paths else None
        failures: List[ChainError] = []
        for path in paths:
            try:
                self.check(path)
                return path
            except (CannotTell, Unsound) as error:
                failures.append(error)
        if failures:
            raise next((f for f in failures if isinstance(f, CannotTell)), failures[0])
        return None

    def report(self, why_not: Optional[str]) -> str:
        """The line that says what revocation was checked."""
        if not self.enabled:
            return "Revocation was not checked (%s)." % why_not
        if self.responders:
            return "Revocation: OCSP responders named, not asked: %s." % ", ".join(self.responders)
        if not self.tried:
            return "Revocation: no certificate names a revocation list."
        return "Revocation lists read: %s." % (", ".join(self.fetched) or "none")


def ocsp_responders(certificate: x509.Certificate) -> List[str]:
    """The URLs of the OCSP responders that the asn1crypto certificate's
    authority information access names."""
    return [description["access_location"].native
            for description in certificate.authority_information_access_value or []
            if description["access_method"].native == "ocsp"
            and description["access_location"].name == "uniform_resource_identifier"]
