"""Whether this process may make a user namespace, and whether it may map its
subordinate ids into one: what making and entering the build root as an
ordinary user needs.

Each probe is bounded in time, runs in a session of its own with no hold on the
caller's output, and its whole process group is ended after it. That matters:
util-linux's unshare, asked to map subordinate ids, first forks a child that
waits to run newuidmap; where the kernel refuses the namespace (inside a
chroot) the parent fails at once and that child would wait forever, holding
whatever output it was given.

    python3 -m notice_release.userns [--map]

prints why not and ends 1 when a user namespace (with --map: one with the
user's subordinate ids mapped) cannot be made here; ends 0 when it can."""

import os
import signal
import subprocess
import sys
import tempfile

from . import cli

# Long enough for a loaded machine; a working probe takes milliseconds.
PROBE_SECONDS = 10


def probe(command, seconds=PROBE_SECONDS):
    """Runs COMMAND as a probe: (whether it ended with status 0, what it said,
    or that it did not end within SECONDS)."""
    with tempfile.TemporaryFile() as said:
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=said, start_new_session=True)
        except OSError as error:
            return False, f'{command[0]}: {error.strerror}'
        try:
            status = process.wait(seconds)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            # Whatever it left behind in its group goes with it.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        said.seek(0)
        words = said.read().decode('utf-8', 'replace').strip()
    if status is None:
        return False, f'"{" ".join(command)}" did not end within {seconds} s'
    return status == 0, words or f'"{" ".join(command)}" ended with status {status}'


def user_namespace():
    """Why a user namespace cannot be made here, or None when it can. Inside a
    chroot the kernel refuses one; --map-root-user maps the caller alone, which
    needs no helper process."""
    works, words = probe(['unshare', '--user', '--map-root-user', 'true'])
    return None if works else words


def mapped_user_namespace():
    """Why a user namespace with this user's subordinate ids (mapped by the
    set-user-id newuidmap) cannot be made here, or None when it can. The plain
    namespace is probed first, as the mapping probe is the one that can hang."""
    why = user_namespace()
    if why is not None:
        return why
    works, words = probe(['unshare', '--user', '--map-root-user', '--map-auto', 'true'])
    return None if works else words


def main(arguments):
    if arguments not in ([], ['--map']):
        print('usage: python3 -m notice_release.userns [--map]', file=sys.stderr)
        return 2
    why = mapped_user_namespace() if arguments else user_namespace()
    if why is not None:
        print(why)
        return 1
    return 0


if __name__ == '__main__':
    cli.run(main, sys.argv[1:])
