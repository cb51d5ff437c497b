"""A check as small steps, in order, as policy.SignatureCheck and
timestamp.TimeStampCheck are."""

from typing import Callable, List, Optional, Tuple

from ..errors import ChainError
from .rules import Untrusted


class Steps:
    """A check as small steps, in order; each raises when it fails and may
    leave what it found for the next ones."""

    keep_going = False

    def steps(self) -> List[Callable[[], None]]:
        raise NotImplementedError

    def outcomes(self) -> List[Tuple[str, Optional[ChainError]]]:
        """(name, the Unsound or CannotTell it raised, or None) for each step
        run, in order. The first failure ends the run, but for an Untrusted
        one when keep_going is set: the steps after it are then run too, so
        that a signature whose root is not among the trusted ones shows
        every other step passing."""
        found: List[Tuple[str, Optional[ChainError]]] = []
        for step in self.steps():
            try:
                step()
                found.append((step.__name__, None))
            except ChainError as error:
                found.append((step.__name__, error))
                if not (self.keep_going and isinstance(error, Untrusted)):
                    break
        return found

    def run(self) -> None:
        """Runs the steps; raises the first failure."""
        for _, error in self.outcomes():
            if error is not None:
                raise error
