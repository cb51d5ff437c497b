"""Puts folder NEW in DIR's place with one rename, for tools/release:

    python3 -m notice_release.move_into_place NEW DIR

When DIR does not exist or is an empty folder, NEW is renamed to DIR. When
DIR holds files, the two folders are exchanged (renameat2 RENAME_EXCHANGE),
and the old one is left at NEW's path for the caller to remove. Either way a
reader of DIR sees the old folder whole or the new one whole, never a mix."""

import ctypes
import errno
import os
import sys

from . import cli
from .errors import ChainError

AT_FDCWD, RENAME_EXCHANGE = -100, 2


def move_into_place(new, target):
    try:
        os.rename(new, target)
        return
    except OSError as e:
        if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise ChainError(f"cannot rename {new} to {target}: {e.strerror}")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(target),
                      RENAME_EXCHANGE) != 0:
        raise ChainError(f"cannot exchange {new} and {target}: {os.strerror(ctypes.get_errno())}")


def main(arguments):
    if len(arguments) != 2:
        print("usage: python3 -m notice_release.move_into_place NEW DIR", file=sys.stderr)
        return 2
    move_into_place(*arguments)
    return 0


if __name__ == "__main__":
    cli.run(main, sys.argv[1:])
