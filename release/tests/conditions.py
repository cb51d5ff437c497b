#!/usr/bin/python3
"""A default container's conditions, made without a container runtime, in a
mount namespace of their own (line() gives the command that makes them):

    conditions.py [--cover] [--drop] [--read-only DIR] -- COMMAND...

run inside "unshare --mount --propagation private". Every proc file system
mounted anywhere outside /proc is unmounted first: while one is, the kernel
lets a user namespace mount a fresh /proc however much of /proc is covered,
and a covered /proc would stand for no container. Then --cover binds
/dev/null over COVERED, as Podman and Docker cover them, and checks that a
fresh /proc in a user namespace is now refused (status 125, saying so,
where it is not); --read-only mounts a read-only tmpfs on DIR, which even
root cannot write; --drop takes CAP_SYS_ADMIN and CAP_NET_ADMIN out of the
bounding set (setpriv), so that COMMAND, run by execve, has neither."""

import argparse
import os
import re
import signal
import subprocess
import sys

PROGRAM = os.path.realpath(__file__)
# What Podman and Docker cover by default, among others: files bound over
# with /dev/null, which a fresh /proc in a user namespace would uncover.
COVERED = ('/proc/keys', '/proc/timer_list')
# A fresh /proc in a user namespace (of its own pid namespace, as a mount of
# proc asks): status 0 where the kernel allows it.
FRESH_PROC = ['unshare', '--user', '--map-root-user', '--pid', '--fork', '--mount', '--mount-proc',
              'true']
NOT_WHOLE = 125
PROBE_SECONDS = 30


def line(cover, drop, read_only=None):
    """The command that runs the words after it in the conditions chosen."""
    return (['unshare', '--mount', '--propagation', 'private', '--', sys.executable, PROGRAM]
            + ['--cover'] * cover + ['--drop'] * drop
            + (['--read-only', read_only] if read_only else []) + ['--'])


def proc_mounts(mountinfo):
    """Where each proc file system is mounted, as the text of a mountinfo
    file lists the mounts (the mount point is the fifth field, with octal
    escapes; the type is the first field after the "-"), deepest first."""
    points = []
    for entry in mountinfo.splitlines():
        fields = entry.split()
        if '-' in fields and fields[fields.index('-') + 1:][:1] == ['proc']:
            points.append(re.sub(r'\\([0-7]{3})', lambda m: chr(int(m.group(1), 8)), fields[4]))
    return sorted(points, key=lambda point: point.count('/'), reverse=True)


def fresh_proc_allowed():
    """Whether a fresh /proc can be mounted in a user namespace here: (that,
    what the probe said)."""
    probe = subprocess.Popen(FRESH_PROC, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
    try:
        said, _ = probe.communicate(timeout=PROBE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(probe.pid, signal.SIGKILL)
        said, _ = probe.communicate()
        return False, f'the probe did not end within {PROBE_SECONDS} s'
    return probe.returncode == 0, said.decode('utf-8', 'replace').strip()


def main(arguments):
    parser = argparse.ArgumentParser(prog='conditions.py')
    parser.add_argument('--cover', action='store_true')
    parser.add_argument('--drop', action='store_true')
    parser.add_argument('--read-only')
    parser.add_argument('command', nargs='+')
    chosen = parser.parse_args(arguments)
    # What covers parts of /proc itself (as bubblewrap's own /proc has) stays.
    with open('/proc/self/mountinfo') as f:
        others = [point for point in proc_mounts(f.read())
                  if point != '/proc' and not point.startswith('/proc/')]
    for point in others:
        # Detached with what is mounted below it.
        subprocess.run(['umount', '--lazy', point], check=True)
    if chosen.cover:
        for path in COVERED:
            subprocess.run(['mount', '--bind', '/dev/null', path], check=True)
        allowed, said = fresh_proc_allowed()
        if allowed:
            print(f'conditions.py: with {", ".join(COVERED)} covered (and the other proc mounts'
                  f' {others or "none"} unmounted), a user namespace may still mount a fresh'
                  ' /proc here: the covered /proc stands for no container.', file=sys.stderr)
            return NOT_WHOLE
    if chosen.read_only:
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'ro,size=1m', 'tmpfs', chosen.read_only],
                       check=True)
    command = chosen.command
    if chosen.drop:
        command = ['setpriv', '--bounding-set', '-sys_admin,-net_admin', '--'] + command
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
