"""Small helpers that the tests share, each written once: a git identity
and the commits made with it, a command's outcome (Run), and the processes
of this machine found by what they carry, and ended."""

import os
import signal
import subprocess
from dataclasses import dataclass


# ---- git

def identity(name='Test'):
    """git's options for a commit by NAME, with no key to sign it."""
    return ['-c', f'user.name={name}', '-c', f'user.email={name.lower()}@invalid',
            '-c', 'commit.gpgsign=false']


def commit_all(repository, message, author=identity()):
    """Commits every file of REPOSITORY; the new commit's name."""
    subprocess.run(['git', '-C', repository, 'add', '-A'], check=True)
    subprocess.run(['git', '-C', repository, *author, 'commit', '--quiet', '--allow-empty',
                    '-m', message], check=True)
    return subprocess.run(['git', '-C', repository, 'rev-parse', 'HEAD'], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def new_repository(where, message, author=identity()):
    """Folder WHERE made a repository of one commit of what it holds; that commit's name."""
    subprocess.run(['git', 'init', '--quiet', where], check=True)
    return commit_all(where, message, author)


# ---- a command's outcome

@dataclass
class Run:
    """What a command run in process ended with, and what it wrote."""
    status: int
    out: str
    err: str

    @property
    def text(self):
        return self.out + self.err


# ---- processes

@dataclass(frozen=True)
class Process:
    pid: int
    name: str       # its command's name (/proc/PID/comm)
    words: tuple    # its command line


def _read(pid, part):
    with open(f'/proc/{pid}/{part}', 'rb') as f:
        return f.read()


def processes(match, part='cmdline'):
    """The processes of this machine but this one whose /proc/PID/PART (its
    command line, or its environment), as a list of words, MATCH (a function)
    holds for; those that end while they are read are left out."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        if int(pid) == os.getpid():
            continue
        try:
            words = [w.decode('utf-8', 'replace') for w in _read(pid, part).split(b'\0')[:-1]]
            if not match(words):
                continue
            line = words if part == 'cmdline' else [
                w.decode('utf-8', 'replace') for w in _read(pid, 'cmdline').split(b'\0')[:-1]]
            name = _read(pid, 'comm').decode('utf-8', 'replace').strip()
        except OSError:
            continue
        found.append(Process(int(pid), name, tuple(line)))
    return found


def holding(text):
    """A match for processes(): a word holds TEXT."""
    return lambda words: any(text in word for word in words)


def running(pid):
    """Whether process PID runs: one that has ended but is not yet reaped does not."""
    try:
        state = _read(pid, 'stat').decode().rpartition(')')[2].split()[0]
    except (OSError, IndexError):
        return False
    return state != 'Z'


def kill(pid):
    """Kills process PID, which may have ended already."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
