"""What the build root's tests share: a small synthetic root that the root's
check can be run against without making a real one, and a stand-in root
that bubblewrap can run in."""

import hashlib
import lzma
import os
import shutil
import struct
import subprocess
import sysconfig
import tempfile

# The package is on the path (conftest.py); where things are is wholerun's.
from notice_release.buildroot import check
from notice_release.buildroot.lock import write_roots

# The synthetic root's packages: name -> (version, arch, its files and their
# contents, its conffiles). tool's md5sums are listed under "tool:amd64", as
# dpkg names those of a package of an architecture; base's under "base".
PACKAGES = {
    'tool': ('1.0-1', 'amd64', {'usr/bin/tool': b'#!/bin/sh\necho tool\n',
                                'bin/tool-old': b'reached through the /bin link\n'},
             {'etc/tool.conf': b'setting = 1\n'}),
    'base': ('2.0', 'all', {'usr/share/base/data': b'data\n'}, {}),
}
# Files of no package, found by the root's record alone.
OTHER_FILES = {'etc/passwd': b'root:x:0:0:root:/root:/bin/bash\n'}


def md5(data):
    return hashlib.md5(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def lock_text(packages=PACKAGES):
    return ('suite: bookworm\narchitecture: amd64\ninclude: tool\n' +
            ''.join(f'package: {name} {version} {arch}\n'
                    for name, (version, arch, _, _) in sorted(packages.items())))


def record_path(root):
    """Where the synthetic root's record is kept: beside it, as in the cache."""
    return root + '.record.json'


def make_synthetic_root(where):
    """Makes the synthetic root in folder WHERE: merged /usr (bin links to
    usr/bin), dpkg's status with a conffile, the packages' md5sums, their
    files, and beside it the record that a make writes (record_path). Returns WHERE."""
    os.makedirs(os.path.join(where, 'usr', 'bin'))
    os.symlink('usr/bin', os.path.join(where, 'bin'))
    status = []
    for name, (version, arch, files, conffiles) in PACKAGES.items():
        for path, data in {**files, **conffiles}.items():
            write(check.in_root(where, path), data)
        listing = f'{name}:{arch}' if arch != 'all' else name
        write(os.path.join(where, 'var/lib/dpkg/info', f'{listing}.md5sums'),
              ''.join(f'{md5(data)}  {path}\n' for path, data in files.items()).encode())
        status.append(f'Package: {name}\nStatus: install ok installed\nVersion: {version}\n'
                      f'Architecture: {arch}\n')
        if conffiles:
            status[-1] += 'Conffiles:\n' + ''.join(f' /{path} {md5(data)}\n'
                                                   for path, data in conffiles.items())
    write(os.path.join(where, 'var/lib/dpkg/status'), '\n'.join(status).encode())
    for path, data in OTHER_FILES.items():
        write(os.path.join(where, path), data)
    check.write_record(check.record_of(where), record_path(where))
    return where


def standin_root(where):
    """A root of dash alone, with its C library and loader, and the folders
    that the bwrap line mounts on (a real root's make adds /src)."""
    dash = os.path.realpath('/bin/dash')
    with open(dash, 'rb') as f:
        elf = f.read()
    # The loader, from the ELF64 program header of type PT_INTERP.
    phoff, = struct.unpack_from('<Q', elf, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from('<IIQQQQ', elf, phoff + i * phentsize)
        if kind == 3:
            loader = elf[offset:offset + size].rstrip(b'\0').decode()
    libc = os.path.join('/usr/lib', sysconfig.get_config_var('MULTIARCH'), 'libc.so.6')
    for path in (dash, loader, libc):
        os.makedirs(os.path.dirname(where + path), exist_ok=True)
        shutil.copy(path, where + path)
    os.symlink(dash[1:], os.path.join(where, 'sh'))
    for folder in ('dev', 'proc', 'tmp', 'src'):
        os.mkdir(os.path.join(where, folder))
    return where


# ---- a synthetic Debian archive, signed at test time

class Signer:
    """A throw-away OpenPGP signing key, made in a GNUPGHOME of its own at
    the moment CREATED (gpg's YYYYMMDDTHHMMSS), with no passphrase (given to
    gpg in its parameters on standard input, never on a command line)."""

    def __init__(self, home, name, created='20200101T000000', copy_of=None):
        self.home = home
        if copy_of:
            # The same key in a home of its own, as it is now: it signs at
            # times the original no longer may.
            shutil.copytree(copy_of.home, home, ignore=shutil.ignore_patterns('S.*'))
            self.fingerprint, self.keyring = copy_of.fingerprint, copy_of.keyring
            return
        os.makedirs(home, mode=0o700)
        self.gpg(['--gen-key'], created, ('%no-protection\nKey-Type: eddsa\nKey-Curve: ed25519\n'
                                          f'Key-Usage: sign\nName-Real: {name}\nExpire-Date: 0\n'
                                          '%commit\n').encode())
        listing = self.gpg(['--with-colons', '--list-keys'], created).decode()
        self.fingerprint = next(line.split(':')[9] for line in listing.splitlines()
                                if line.startswith('fpr:'))
        self.keyring = os.path.join(home, 'public.gpg')
        self.export()

    def gpg(self, arguments, at, data=b''):
        return subprocess.run(['gpg', '--batch', '--quiet', '--homedir', self.home,
                               '--faked-system-time', at + '!'] + arguments,
                              input=data, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE).stdout

    def export(self):
        with open(self.keyring, 'wb') as f:
            f.write(self.gpg(['--export'], '20200101T000001'))

    def expire(self, at, on):
        """As of AT, the key expires ON (an ISO date); its keyring is written again."""
        self.gpg(['--quick-set-expire', self.fingerprint, on], at)
        self.export()

    def sign(self, data, at, detached=False):
        return self.gpg(['--detach-sign' if detached else '--clearsign', '--digest-algo',
                         'SHA256'], at, data)

    def close(self):
        subprocess.run(['gpgconf', '--homedir', self.home, '--kill', 'gpg-agent'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def packages_index(files):
    """A package index for FILES: (name, version, arch) -> (data, pool path)."""
    return ''.join(f'Package: {name}\nVersion: {version}\nArchitecture: {arch}\n'
                   f'Maintainer: Test <test@invalid>\nFilename: {pool}\nSize: {len(data)}\n'
                   f'SHA256: {hashlib.sha256(data).hexdigest()}\nDescription: {name}\n'
                   f' its long description.\n\n'
                   for (name, version, arch), (data, pool) in sorted(files.items())).encode()


def release_text(suite, indices, architectures='amd64', component='main'):
    """A Release for SUITE listing INDICES (path -> bytes) by SHA-256 and size."""
    return (f'Origin: Debian\nLabel: Debian\nSuite: {suite}\nCodename: {suite}\n'
            f'Date: Sat, 19 Dec 2026 03:14:00 UTC\nValid-Until: Sat, 26 Dec 2026 03:14:00 UTC\n'
            f'Architectures: {architectures}\nComponents: {component}\nSHA256:\n' +
            ''.join(f' {hashlib.sha256(data).hexdigest()} {len(data):8} {path}\n'
                    for path, data in sorted(indices.items()))).encode()


def write_suite(dists, suite, files, signer, at='20200901T000000', release_suite=None,
                detached=False, architectures='amd64'):
    """Writes an archive's dists/SUITE at folder DISTS: for each of
    ARCHITECTURES, main/binary-ARCH's index of those FILES (see
    packages_index) of that architecture or "all", plain and xz, and the
    Release that lists them signed by SIGNER at AT (InRelease, or Release and
    Release.gpg when DETACHED); RELEASE_SUITE is the suite it says it is for."""
    indices = {}
    for architecture in architectures.split():
        index = packages_index({key: value for key, value in files.items()
                                if key[2] in (architecture, 'all')})
        indices[f'main/binary-{architecture}/Packages'] = index
        indices[f'main/binary-{architecture}/Packages.xz'] = lzma.compress(index)
    folder = os.path.join(dists, suite)
    for path, data in indices.items():
        write(os.path.join(folder, path), data)
    text = release_text(release_suite or suite, indices, architectures)
    if detached:
        write(os.path.join(folder, 'Release'), text)
        write(os.path.join(folder, 'Release.gpg'), signer.sign(text, at, detached=True))
    else:
        write(os.path.join(folder, 'InRelease'), signer.sign(text, at))
    return folder


def throw_away_keys():
    """Yields, for a fixture, the keys of a synthetic archive: Debian's, a
    retired one that expired on 2021-01-01 (and its copy from before it was
    given that end, which signs after it), a stranger's; they end after it.
    A case that uses them declares needs('gpg')."""
    # A short path: gpg-agent's socket lives in the home.
    home = tempfile.mkdtemp(prefix='gpg-')
    signers = {name: Signer(os.path.join(home, name), name) for name in
               ('debian', 'retired', 'stranger')}
    signers['unexpired'] = Signer(os.path.join(home, 'unexpired'), 'retired',
                                  copy_of=signers['retired'])
    signers['retired'].expire('20200601T000000', '2021-01-01')
    yield signers
    for signer in signers.values():
        signer.close()
    shutil.rmtree(home, ignore_errors=True)


def write_lock(path, suite, architecture, include, installed, files=None, snapshot=None):
    """Writes a lock of one ARCHITECTURE, in the form of a lock written before
    there were more (lock.write_roots, as the chain writes no other)."""
    write_roots(path, suite, include, {architecture: (installed, files)}, snapshot)
