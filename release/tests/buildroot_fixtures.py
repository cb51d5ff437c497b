"""What the build root's tests share: where things are, the project's own
lock, a small synthetic root that the root's check can be run against
without making a real one, and a stand-in root that bubblewrap can run in."""

import hashlib
import os
import shutil
import struct
import sys
import sysconfig

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, '..', '..'))
if os.path.join(SOURCE, 'release') not in sys.path:
    sys.path.insert(0, os.path.join(SOURCE, 'release'))

from notice_release.buildroot import check  # noqa: E402

TOOL = os.path.join(SOURCE, 'tools', 'build-root')
LOCK = os.path.join(SOURCE, 'tools', 'build-root.lock')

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
