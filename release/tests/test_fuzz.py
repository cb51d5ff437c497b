"""Random damage to a signed, time-stamped release's signature, checked in
process with revocation off: a few hundred mutations with a fixed seed. No
check may end in a traceback or take longer than a bound, and a mutation
that the check passes (0) must have changed only bytes that no check reads:
those of a certificate in the signature's set that no chain uses, as the
signature's parsed structure shows."""

import random
import time

import forge
from conftest import PUBLISHER
from notice_release import pe, settings
from notice_release.signature import policy
from notice_release.signature.parse import Signature
from notice_release.signature.rules import CODE_SIGNING
from notice_release.signature.trust import Whose

MUTATIONS = 400
SEED = 20240617
# A bound on one check, far above what one takes (tens of milliseconds):
# what passes it does not hang.
BOUND = 10.0


def unread_spans(blob, trust):
    """Where the certificates of blob's set that no path from its signer's
    certificate uses lie in it."""
    signature = Signature(blob)
    found = trust.paths(signature.signer_certificate, signature.certificates,
                        Whose("its signer's chain", "its signer's certificate", CODE_SIGNING))
    used = [certificate for path in found.trusted + found.ends for certificate in path]
    spans = []
    for index, certificate in enumerate(signature.certificates):
        if all(certificate.dump() != other.dump() for other in used):
            spans.append(forge.span(blob, forge.SIGNED_DATA + [3, index]))
    return spans


def mutated(blob, rng):
    """blob with one to three bytes changed, or one bit flipped, or cut
    short (one in ten); and the offsets changed (for a cut, where it is)."""
    kind = rng.random()
    if kind < 0.1:
        at = rng.randrange(1, len(blob))
        return blob[:at], [at]
    data = bytearray(blob)
    offsets = sorted(rng.sample(range(len(blob)), rng.randint(1, 3)))
    for at in offsets:
        if kind < 0.5:
            data[at] ^= 1 << rng.randrange(8)
        else:
            # A byte set anew, never to the value it had.
            data[at] = (data[at] + rng.randrange(1, 256)) % 256
    return bytes(data), offsets


def test_mutated_signatures(fixtures, pki, tmp_path):
    data = open(fixtures.path("stamped-extra"), "rb").read()
    blob = forge.signature(data)
    options = policy.options(pki.path("root.pem"), None, True, settings.read({}))
    baseline = policy.check_image(pe.Image(data), options, report=lambda line: None)
    assert (baseline.status, baseline.signer) == (0, PUBLISHER)
    trust = policy.Trust(options.roots, str(tmp_path))
    spans = unread_spans(blob, trust)
    assert spans, "the base carries a certificate that no chain uses"

    rng = random.Random(SEED)
    statuses, slowest, started = {0: 0, 1: 0, 2: 0}, 0.0, time.monotonic()
    for count in range(MUTATIONS):
        changed, offsets = mutated(blob, rng)
        image_data = forge.attached(data, changed)
        begun = time.monotonic()
        try:
            verdict = policy.check_image(pe.Image(image_data), options, report=lambda line: None)
        except pe.NotAnImage as error:
            # A cut that leaves the certificate table ill-formed: the PE reader's verdict.
            verdict = policy.Verdict(1, str(error))
        took = time.monotonic() - begun
        slowest = max(slowest, took)
        assert took < BOUND, "mutation %d took %.1f s" % (count, took)
        assert verdict.status in (0, 1, 2) and (verdict.status == 0 or verdict.reason)
        statuses[verdict.status] += 1
        if verdict.status == 0:
            assert len(changed) == len(blob) and all(any(start <= at < end for start, end in spans)
                                   for at in offsets), \
                "mutation %d passed, changing %s outside the unused certificates %s" % (
                    count, offsets, spans)
    print("\n%d mutations in %.1f s (slowest %.3f s): %d sound (in unused certificates), %d not,"
          " %d cannot tell" % (MUTATIONS, time.monotonic() - started, slowest, statuses[0],
                               statuses[1], statuses[2]))


REAL_MUTATIONS = 200


def test_mutated_real_signatures():
    """Random damage to a real signature (Microsoft's UEFI CA's on Debian's
    shim, time-stamped, its token carrying an attribute certificate), run
    step by step: no step ends in a traceback or passes the time bound, and
    a mutation that leaves every step passing but the trust steps (whose
    roots Debian does not ship) changed only bytes inside a certificate of
    a set (which the form step reads by its encoding alone, or no chain
    uses)."""
    from test_signature import Signed, debian_signature
    blob, digest = debian_signature("shimx64-uefi-ca-2011")
    options = policy.options(None, None, True, settings.read({}))
    trust_steps = {"chain_of_trust", "time_stamp.chain_of_trust"}
    sets = [forge.span(blob, forge.SIGNED_DATA + [3]), forge.span(blob, forge.TOKEN + [1, 0, 3])]
    rng = random.Random(SEED)
    passed, slowest, started = 0, 0.0, time.monotonic()
    for count in range(REAL_MUTATIONS):
        changed, offsets = mutated(blob, rng)
        begun = time.monotonic()
        found = policy.outcomes(Signed(digest), changed, options)
        took = time.monotonic() - begun
        slowest = max(slowest, took)
        assert took < BOUND, "mutation %d took %.1f s" % (count, took)
        if all(reason is None or step in trust_steps for step, reason in found) \
                and found[-1][0] == "pin":
            passed += 1
            assert len(changed) == len(blob) and all(
                any(start <= at < end for start, end in sets) for at in offsets), \
                "mutation %d passed, changing %s outside the certificate sets" % (count, offsets)
    print("\n%d mutations of a real signature in %.1f s (slowest %.3f s): %d passed every"
          " step but trust" % (REAL_MUTATIONS, time.monotonic() - started, slowest, passed))
