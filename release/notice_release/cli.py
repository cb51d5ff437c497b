"""How a command of the chain talks and ends.

say writes a line for the user to standard output, and note to standard
error (for a command whose standard output is its answer, as tools/build-root
make prints its folder); both flush at once, so their lines stay in order
with what the programs that a command runs print.

run runs a command's main function with the chain's status convention: its
return value is the status; a ChainError prints its message and ends with its
own status; anything else is a programming error, shown with its traceback,
and ends with 2, never 0 or 1."""

import sys
import traceback
from typing import Callable, NoReturn, Optional

from .errors import ChainError


def say(*words: object) -> None:
    print(*words, flush=True)


def note(*words: object) -> None:
    print(*words, file=sys.stderr, flush=True)


def run(main: Callable[..., Optional[int]], *arguments: object) -> NoReturn:
    try:
        status = main(*arguments)
    except ChainError as error:
        note(error)
        status = error.status
    except KeyboardInterrupt:
        status = 2
    except SystemExit:
        raise
    except BaseException:
        traceback.print_exc()
        status = 2
    sys.exit(status or 0)
