"""The release chain of RIVuvodaVeder.exe: building a commit in its pinned
build root, signing the build, and verifying a release against its source.

Every command of the chain reports through one convention: status 0 when the
answer is yes (sound, the build, made), 1 when it is no, 2 when it cannot tell
(bad arguments, unreadable input, a missing package, an unreachable server)."""

import os

# The checkout that this package is part of (release/notice_release/ below
# it), and the folder that holds the package, for a process that runs it.
RELEASE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
ROOT = os.path.dirname(RELEASE)
