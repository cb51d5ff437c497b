"""The lock file: the suite, the architecture, the packages that the build
needs (include) and every package of the root with its exact version.

Its lines, '#' starting a comment:
    suite: bookworm
    architecture: amd64
    include: NAME...
    package: NAME VERSION ARCH"""

import hashlib
import os
import re
import secrets

from ..errors import ChainError

NAME = re.compile(r'[a-z0-9][a-z0-9+.-]+$')
ARCH = re.compile(r'[a-z0-9][a-z0-9-]*$')
VERSION = re.compile(r'([0-9]+:)?[0-9][A-Za-z0-9.+~:-]*$')


class Lock:
    """A parsed lock file. NAME is what messages call it (its path unless
    given); a mistake in it is a ChainError that names its line."""

    def __init__(self, path, name=None):
        self.name = name or path
        try:
            with open(path, 'rb') as f:
                self.data = f.read()
        except OSError as e:
            raise ChainError(f'Cannot read the lock {self.name}: {e.strerror}.')
        self.sha256 = hashlib.sha256(self.data).hexdigest()
        self.suite = self.architecture = None
        self.include = []
        self.packages = {}          # name -> (version, arch)
        try:
            text = self.data.decode('utf-8')
        except UnicodeDecodeError:
            raise ChainError(f'{self.name}: the lock is not UTF-8 text.')
        for number, line in enumerate(text.splitlines(), 1):
            self._parse_line(number, line.split('#', 1)[0].strip())
        for key in ('suite', 'architecture'):
            if getattr(self, key) is None:
                raise ChainError(f'{self.name}: the lock has no "{key}:" line.')
        if not self.packages:
            raise ChainError(f'{self.name}: the lock has no "package:" line.')
        for name in self.include:
            if name not in self.packages:
                raise ChainError(f'{self.name}: "{name}" is included but has no "package:" line.')

    def _parse_line(self, number, line):
        if not line:
            return

        def bad(why):
            raise ChainError(f'{self.name}:{number}: {why}')
        key, colon, value = line.partition(':')
        if not colon:
            bad(f'expected "key: value", not "{line}"')
        key, words = key.strip(), value.split()
        if key in ('suite', 'architecture'):
            if len(words) != 1 or not ARCH.match(words[0]):
                bad(f'"{key}:" takes one name')
            if getattr(self, key) is not None:
                bad(f'a second "{key}:" line')
            setattr(self, key, words[0])
        elif key == 'include':
            for word in words:
                if not NAME.match(word):
                    bad(f'"{word}" is not a package name')
            self.include += words
        elif key == 'package':
            if len(words) != 3:
                bad('"package:" takes a name, a version and an architecture')
            name, version, arch = words
            if not NAME.match(name):
                bad(f'"{name}" is not a package name')
            if not VERSION.match(version):
                bad(f'"{version}" is not a Debian version')
            if self.architecture is None or arch not in (self.architecture, 'all'):
                bad(f'"{arch}" is neither "all" nor the lock\'s architecture'
                    ' (which must come before the packages)')
            if name in self.packages:
                bad(f'a second "package:" line for {name}')
            self.packages[name] = (version, arch)
        else:
            bad(f'unknown key "{key}"')


def write_lock(path, suite, architecture, include, installed):
    """Writes a lock for the packages installed (name -> (version, arch)),
    under a temporary name first, so that PATH is never half written."""
    lines = [
        '# The build root that releases are built in: every package of it, at its exact',
        '# version. Written by "tools/build-root update"; a change here changes the',
        '# bytes of the releases made after it.',
        f'suite: {suite}',
        f'architecture: {architecture}',
        '# What the build needs; the rest are the essential set and dependencies.',
        'include: ' + ' '.join(include),
    ]
    lines += [f'package: {name} {version} {arch}'
              for name, (version, arch) in sorted(installed.items())]
    tmp = f'{path}.tmp-{secrets.token_hex(4)}'
    with open(tmp, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)
