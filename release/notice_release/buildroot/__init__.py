"""The pinned build root that releases are built in: a minimal Debian root
whose every package is at the exact version its lock file names, so that a
commit builds to the same bytes on any machine that can make that root.

    lock      the lock file: its parser and its writer
    sources   where the packages come from: the Debian mirror and its security
              archive (the settings, else this system's apt sources), the apt
              lines made from them, and whether their indices hold the lock
    fetch     the .debs of a lock that pins them, from the cache, a folder or
              bundle, the mirror or a snapshot archive, each checked by its hash
    archive   whether Debian's signed indices vouch for those .debs: gpgv's
              verdict on a suite's Release, its indices' hashes, their entries
    check     whether a root is as its lock says: dpkg's status, every
              package's file sums, and the record of its tree
    sandbox   how the root is made and entered (as root, or in a user
              namespace) and the bubblewrap command that runs in it
    make      the cache of roots, mmdebstrap, and Root.ensure, which checks the
              cached root once and makes it again when it is not as locked
    cli       the commands of tools/build-root (python3 -m notice_release.buildroot)

It runs with Debian's own Python, whose python3-debian reads dpkg's status,
package indices and apt's sources with deb822, Debian's own parser."""
