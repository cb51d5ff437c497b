"""The errors of the chain. A command raises one of these with a message for
its user; notice_release.cli turns it into its status, in one place. Any
other exception is a programming error and ends with its traceback and
status 2."""


class ChainError(Exception):
    """The command cannot give its answer: bad arguments or settings, input
    that cannot be read, a build that fails; the message says why (status 2).
    Also the base of the kinds below, which except and isinstance name."""
    status = 2


class CannotTell(ChainError):
    """One step of a signature's check could not be completed (a revocation
    list that cannot be had, say): the verdict records it for that signature
    and says which, and the command then cannot tell (status 2, as
    ChainError's)."""


class Unsound(ChainError):
    """The answer is no: the input is not what it must be; the message says why
    (status 1)."""
    status = 1


class NotReleased(ChainError):
    """tools/release refuses to make the release (a signing that is refused or
    fails, a result that verify does not accept, a checkout or a folder that
    it must not release from or into); nothing is written, and the message
    says why (status 1)."""
    status = 1
