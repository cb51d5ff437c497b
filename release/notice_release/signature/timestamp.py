"""An RFC 3161 time stamp of a signature, verified here as the signature
itself is: a token whose imprint is the SHA-256 of that very signature,
dated within a sane range, signed (CMS, RFC 5652) over its TSTInfo with the
algorithm it names by an authority whose certificate it carries and binds
by the first ESS identifier (RFC 5035, RFC 5816), that is for time stamping
and leads to the trusted roots along a path for time stamping at the
token's time, of which nothing is revoked (one path judged whole, as the
signer's: trust.Trust). Each step is one small check, in
order, as SignatureCheck's are."""

import datetime
import hashlib
from typing import Callable, List, Optional

from asn1crypto import cms

from cryptography import x509 as cx509

from ..certificates import subject
from ..errors import Unsound
from . import rules
from .parse import attribute_values, content_attributes, identified, readable
from .rules import TIME_STAMPING, not_sound
from .steps import Steps
from .keys import key_kind, public_key, signs_its_attributes
from .revocation import Revocation
from .trust import Paths, Trust, Whose


class TimeStampCheck(Steps):
    """The checks of one token (an asn1crypto ContentInfo, already read
    whole by the form step) for signer_info's signature. Once they pass,
    moment is the token's time and name its authority's subject."""

    def __init__(self, token: cms.ContentInfo, signer_info: cms.SignerInfo, trust: Trust,
                 revocation: Revocation, keep_going: bool = False) -> None:
        self.token, self.signer_info = token, signer_info
        self.trust, self.revocation, self.keep_going = trust, revocation, keep_going
        self.moment: Optional[datetime.datetime] = None
        self.signer: Optional[str] = None
        self.paths = Paths()
        self.sound_paths: List[list] = []

    def steps(self) -> List[Callable[[], None]]:
        return [self.form, self.algorithms, self.imprint, self.date, self.authority,
                self.attributes, self.signature_value, self.binding, self.chain_of_trust,
                self.not_revoked]

    def form(self) -> None:
        with readable("its time stamp cannot be read"):
            if self.token["content_type"].native != "signed_data":
                raise Unsound("its time stamp is not a signed token")
            self.signed = self.token["content"]
            content = self.signed["encap_content_info"]
            if content["content_type"].native != "tst_info":
                raise Unsound("its time stamp holds no time-stamp information")
            self.info = content["content"].parsed
            self.info_der = content["content"].contents
            self.signer_infos = list(self.signed["signer_infos"])
            self.certificates = [c.chosen for c in self.signed["certificates"] or []
                                 if c.name == "certificate"]
            # A token's content is not id-data, so its SignedData is version 3
            # (RFC 5652 5.1); its TSTInfo is version 1 (RFC 3161 2.4.2).
            problem = rules.version_problem(self.signed, "v3", "its time stamp's")
            if problem is None and self.info["version"].native != "v1":
                problem = "its time stamp's TSTInfo is version %s, not v1" \
                    % self.info["version"].native
        not_sound(problem)
        if len(self.signer_infos) != 1:
            raise Unsound("its time stamp has %d signers, not one" % len(self.signer_infos))
        self.token_signer_info = self.signer_infos[0]

    def algorithms(self) -> None:
        imprint = self.info["message_imprint"]
        imprint_digest = imprint["hash_algorithm"]["algorithm"].native
        if rules.other_digests([imprint_digest]):
            raise Unsound("its time stamp's imprint is %s, not SHA-256" % imprint_digest)
        others = rules.other_digests(
            [a["algorithm"].native for a in self.signed["digest_algorithms"]]
            + [self.token_signer_info["digest_algorithm"]["algorithm"].native])
        if others:
            raise Unsound("its time stamp is signed with digest %s, not SHA-256"
                          % ", ".join(sorted(others)))
        for identifier in [imprint["hash_algorithm"], *self.signed["digest_algorithms"],
                           self.token_signer_info["digest_algorithm"]]:
            problem = rules.algorithm_problem(identifier, "digest")
            not_sound(problem and "its time stamp's digest algorithm identifier %s" % problem)

    def imprint(self) -> None:
        digest = hashlib.sha256(self.signer_info["signature"].native).digest()
        if self.info["message_imprint"]["hashed_message"].native != digest:
            raise Unsound("its time stamp is for another signature")

    def date(self) -> None:
        self.moment = self.info["gen_time"].native
        not_sound(rules.time_problem(self.moment, self.info["gen_time"].native,
                                     datetime.datetime.now(datetime.timezone.utc)))

    def authority(self) -> None:
        with readable("its time stamp's signer cannot be read"):
            rules.once_only(self.token_signer_info["signed_attrs"] or [], "time stamp's ")
            self.authority_certificate = identified(self.token_signer_info["sid"],
                                                    self.certificates, "its time stamp")
        if self.authority_certificate is None:
            raise Unsound("its time stamp does not carry its authority's certificate")
        self.signer = subject(self.authority_certificate.subject)
        with readable("its time stamp's authority's certificate cannot be read"):
            self.key = public_key(self.authority_certificate)
            problem = rules.algorithm_problem(self.token_signer_info["signature_algorithm"],
                                              key_kind(self.key))
            not_sound(problem and "its time stamp's signature algorithm %s" % problem)
            problem = rules.time_stamping_problem(
                cx509.load_der_x509_certificate(self.authority_certificate.dump()))
        not_sound(problem and "its time stamp's authority %s is not for time stamping (%s)"
                  % (self.signer, problem))

    def attributes(self) -> None:
        # The authority signs its attributes, which must name the TSTInfo as
        # the content and hold its digest (RFC 5652 5.4, 11.1, 11.2).
        with readable("its time stamp's signer cannot be read"):
            self.values = attribute_values(self.token_signer_info["signed_attrs"])
            content_types, digests = content_attributes(self.values)
        if content_types != ["tst_info"]:
            raise Unsound("its time stamp's content-type attribute is not TSTInfo's")
        if digests != [hashlib.sha256(self.info_der).digest()]:
            raise Unsound("its time stamp's message digest does not match its TSTInfo")

    def signature_value(self) -> None:
        if not signs_its_attributes(self.key, self.token_signer_info):
            raise Unsound("its time stamp's signature does not check with its authority's key")

    def binding(self) -> None:
        with readable("its time stamp's signing-certificate attribute cannot be read"):
            problem = rules.binding_problem(self.values, self.authority_certificate)
        not_sound(problem and "its time stamp is not bound to its authority's certificate: %s"
                  % problem)

    def chain_of_trust(self) -> None:
        # The authority's paths in the token's certificates, each judged
        # whole at the token's time, as the signer's are (policy).
        whose = Whose("its time stamp's authority's chain", "its time stamp's authority %s"
                      % self.signer, TIME_STAMPING, " (its time stamp's time)")
        self.paths = self.trust.paths(self.authority_certificate, self.certificates, whose)
        # The date step, before this one, dates the token.
        assert self.moment is not None
        self.sound_paths = self.trust.sound_paths(self.paths, self.moment, whose)

    def not_revoked(self) -> None:
        self.revocation.first_unrevoked(self.sound_paths or self.paths.trusted + self.paths.ends)
