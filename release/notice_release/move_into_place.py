"""Puts folder NEW in DIR's place with one rename, for tools/release
(notice_release.release). When DIR does not exist or is an empty folder,
NEW is renamed to DIR. When DIR holds files, the two folders are exchanged
(renameat2 RENAME_EXCHANGE), and the old one is left at NEW's path for the
caller to remove. Either way a reader of DIR sees the old folder whole or
the new one whole, never a mix."""

import ctypes
import errno
import os

from .errors import ChainError

AT_FDCWD, RENAME_EXCHANGE = -100, 2


def move_into_place(new: str, target: str) -> None:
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

