"""The one error base of the chain. A command raises one of these with a
message for its user; notice_release.cli turns it into the status, in one
place. Any other exception is a programming error and ends with its
traceback and status 2."""


class ChainError(Exception):
    """The command cannot give its answer; the message says why (status 2)."""
    status = 2


class CannotTell(ChainError):
    """A check could not be completed; the message says which and why."""
    status = 2


class Unsound(ChainError):
    """The answer is no: the input is not what it must be; the message says why."""
    status = 1
