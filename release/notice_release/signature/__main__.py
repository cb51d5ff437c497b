"""python3 -m notice_release.signature check|describe ...: see the package's
description."""

import argparse
import os
import sys

from .. import cli, settings as declared
from ..pe import Image, read
from . import policy
from .parse import Signature


def main(arguments, environment=os.environ):
    parser = argparse.ArgumentParser(prog="python3 -m notice_release.signature")
    modes = parser.add_subparsers(dest="mode", required=True)
    check = modes.add_parser("check", help="checks FILE's signatures")
    check.add_argument("--ca", help="more trusted roots, PEM")
    check.add_argument("--signer", dest="signer_pem",
                       help="the primary signer's certificate, PEM")
    check.add_argument("--no-revocation-check", action="store_true")
    check.add_argument("file")
    describe = modes.add_parser("describe", help="prints the primary signature's digest,"
                                " description and signer")
    describe.add_argument("file")
    try:
        arguments = parser.parse_args(arguments)
    except SystemExit as error:
        return 0 if error.code == 0 else 2
    image = Image(read(arguments.file))
    if arguments.mode == "describe":
        signature = Signature(image.signature())
        print("digest: %s" % ", ".join(signature.digests()))
        print("description: %s" % signature.description())
        print("signer: %s" % signature.name)
        return 0
    # Its revocation settings are tools/verify's, as the check is.
    settings = declared.read(environment, declared.VERIFY)
    verdict = policy.check_image(image, policy.options(arguments.ca, arguments.signer_pem,
                                                arguments.no_revocation_check, settings))
    print(verdict.summary())
    return verdict.status


if __name__ == "__main__":
    cli.run(main, sys.argv[1:])
