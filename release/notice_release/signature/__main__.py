"""The signature's own command, python3 -m notice_release.signature (its
--help says what it takes and answers): check runs tools/verify's check of
a file's signatures alone, describe prints what its primary signature says."""

import os
import sys
from typing import List, Mapping

from .. import cli, settings as declared
from ..pe import Image, read
from . import policy
from .parse import Signature


def main(arguments: List[str], environment: Mapping[str, str] = os.environ) -> int:
    given = declared.parse(declared.SIGNATURE, arguments)
    if given is None:
        return 0
    settings = declared.read(environment, given.chosen)
    image = Image(read(given.file))
    if given.chosen == declared.SIGNATURE_DESCRIBE:
        signature = Signature(image.signature())
        print("digest: %s" % ", ".join(signature.digests()))
        print("description: %s" % signature.description())
        print("signer: %s" % signature.signer)
        return 0
    verdict = policy.check_image(image, policy.options(given.ca, given.signer,
                                                       given.no_revocation_check, settings))
    print(verdict.summary())
    return verdict.status


if __name__ == "__main__":
    cli.run(main, sys.argv[1:])
