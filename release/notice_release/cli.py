"""Runs a command's main function with the chain's status convention: its
return value is the status; a ChainError prints its message and ends with its
own status; anything else is a programming error, shown with its traceback,
and ends with 2, never 0 or 1."""

import sys
import traceback

from .errors import ChainError


def run(main, *arguments):
    try:
        status = main(*arguments)
    except ChainError as error:
        print(error, file=sys.stderr, flush=True)
        status = error.status
    except KeyboardInterrupt:
        status = 2
    except SystemExit:
        raise
    except BaseException:
        traceback.print_exc()
        status = 2
    sys.exit(status or 0)
