"""Finding the Debian mirror and its security archive in apt's sources, one-line
and deb822, as apt itself reads them (apt-get indextargets, pointed at a
stand-in system), with the settings first; the apt lines made from them;
and the check that the fetched indices hold every locked version."""

import os
import subprocess

import pytest

from buildroot_fixtures import write
from wholerun import TOOL
from notice_release.buildroot import cli, make, sources
from notice_release.buildroot.lock import Lock
from notice_release.errors import ChainError

DISTRO_INFO = ('version,codename,series,created,release,eol\n'
               '12,Bookworm,bookworm,2021-08-14,2023-06-10,2026-06-10\n'
               '13,Trixie,trixie,2023-06-10,2025-08-09,\n'
               ',Sid,sid,1993-08-16,,\n')


def system(tmp_path, files, os_release=None, distro_info=True):
    """A stand-in system root whose /etc/apt holds FILES (path -> text), with
    distro-info's list of releases and an os-release, when given."""
    apt = tmp_path / 'etc/apt'
    (apt / 'sources.list.d').mkdir(parents=True)
    for path, text in files.items():
        (apt / path).write_text(text)
    if distro_info:
        write(str(tmp_path / sources.DISTRO_INFO), DISTRO_INFO.encode())
    if os_release:
        write(str(tmp_path / sources.OS_RELEASE), os_release.encode())
    return str(tmp_path)


DEB822 = '''Types: deb deb-src
URIs: http://mirror.example/debian/
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
'''


# The apt files | the suite | the settings (mirror, security) | the answer.
@pytest.mark.parametrize('files, suite, settings, found', [
    ({'sources.list': 'deb http://mirror.example/debian bookworm main\n'
                      'deb http://security.example/debian-security bookworm-security main\n'},
     'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://security.example/debian-security')),
    ({'sources.list.d/debian.sources': DEB822}, 'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://security.example/debian-security')),
    ({'sources.list': '# a comment\n'
                      'deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] '
                      'http://mirror.example/debian/ bookworm main  # the mirror\n'},
     'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://mirror.example/debian-security')),
    ({'sources.list': 'deb http://mirror.example/debian bookworm main\n'},
     'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://mirror.example/debian-security')),
    ({'sources.list': 'deb http://mirror.example/pub/os bookworm main\n'},
     'bookworm', (None, None), ('http://mirror.example/pub/os', None)),
    ({'sources.list': 'deb http://mirror.example/pub/os bookworm main\n'},
     'bookworm', ('http://given.example/debian', None),
     ('http://given.example/debian', 'http://given.example/debian-security')),
    ({'sources.list': 'deb http://mirror.example/debian bookworm main\n'
                      'deb http://security.example/debian-security bookworm-security main\n'},
     'bookworm', ('http://given.example/debian', None),
     ('http://given.example/debian', 'http://security.example/debian-security')),
    ({'sources.list': 'deb http://mirror.example/debian bookworm main\n'},
     'bookworm', ('http://snapshot.example/archive/debian/1/', 'http://snapshot.example/s/'),
     ('http://snapshot.example/archive/debian/1', 'http://snapshot.example/s')),
    ({}, 'bookworm', ('http://given.example/debian', None),
     ('http://given.example/debian', 'http://given.example/debian-security')),
    ({'sources.list': 'deb http://mirror.example/debian trixie main\n'
                      'deb http://security.example/debian-security trixie-security main\n'},
     'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://security.example/debian-security')),
    ({'sources.list': 'deb http://other.example/debian trixie main\n'
                      'deb http://mirror.example/debian bookworm main\n'},
     'bookworm', (None, None),
     ('http://mirror.example/debian', 'http://mirror.example/debian-security')),
    ({'sources.list': 'deb-src http://src.example/debian bookworm main\n'
                      'deb http://ppa.example/ubuntu jammy main\n'
                      '# deb http://commented.example/debian bookworm main\n'
                      'deb http://contrib.example/debian bookworm contrib\n',
      'sources.list.d/off.sources': 'Types: deb\nURIs: http://off.example/debian\n'
                                    'Suites: bookworm\nComponents: main\nEnabled: no\n',
      'sources.list.d/extra.list': 'deb http://list-d.example/debian sid main\n',
      'sources.list.d/kept.list.disabled': 'deb http://kept.example/debian bookworm main\n'},
     'bookworm', (None, None),
     ('http://list-d.example/debian', 'http://list-d.example/debian-security')),
    ({}, 'bookworm', (None, None), (None, None)),
    ({'sources.list': 'deb http://ppa.example/ubuntu jammy main\n'}, 'bookworm', (None, None),
     (None, None)),
], ids=['one-line', 'deb822', 'options in brackets and a trailing slash',
        'security beside the mirror', 'no security beside a mirror not named debian',
        'a mirror setting, the security beside it', 'a mirror setting, the security of apt',
        'settings override', 'a mirror setting and no source',
        'another Debian release', "the suite's own source first",
        'sources not taken', 'no source', 'no Debian source'])
def test_mirrors(tmp_path, files, suite, settings, found):
    assert sources.find(suite, *settings, system=system(tmp_path, files)) == sources.Mirrors(*found)


def test_sources_that_apt_cannot_read_are_told_unless_both_are_set(tmp_path):
    """A line that apt refuses makes every apt command fail on that system:
    no mirror is guessed from the others, and apt's words are passed on."""
    root = system(tmp_path, {'sources.list': 'deb http://mirror.example/debian bookworm main\n'
                                             'deb [broken http://broken.example/debian bookworm'
                                             ' main\n'})
    with pytest.raises(ChainError) as error:
        sources.find('bookworm', 'http://given.example/debian', system=root)
    said = str(error.value).splitlines()
    assert said[0] == ('apt cannot read this system\'s sources, so they name no mirror: set'
                       ' BUILD_ROOT_MIRROR and BUILD_ROOT_SECURITY_MIRROR, or mend them. apt said:')
    assert os.path.join(root, 'etc/apt/sources.list') in said[1]
    assert sources.find('bookworm', 'http://m.example/debian/', 'http://s.example/ds/',
                        system=root) == sources.Mirrors('http://m.example/debian',
                                                        'http://s.example/ds')


TRIXIE_HOST = {'sources.list': 'deb http://mirror.example/debian trixie main\n'}


# Which releases are Debian's, without distro-info-data: this system's own
# when it is Debian. The os-release | the mirror found for bookworm.
@pytest.mark.parametrize('os_release, found', [
    ('PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_CODENAME=trixie\nID=debian\n',
     ('http://mirror.example/debian', 'http://mirror.example/debian-security')),
    ("ID='debian'\nVERSION_CODENAME='trixie'\n",
     ('http://mirror.example/debian', 'http://mirror.example/debian-security')),
    ('NAME="Another"\nVERSION_CODENAME=trixie\nID=another\nID_LIKE=debian\n', (None, None)),
    (None, (None, None)),
], ids=['a Debian system', 'quoted values', 'a system of another maker', 'no os-release'])
def test_mirrors_without_distro_info(tmp_path, os_release, found):
    root = system(tmp_path, TRIXIE_HOST, os_release, distro_info=False)
    assert sources.find('bookworm', system=root) == sources.Mirrors(*found)


def apt_config(tmp_path, root):
    """A file for APT_CONFIG that points apt at the stand-in system ROOT."""
    config = tmp_path / f'apt-{os.path.basename(root)}.conf'
    config.write_text(f'Dir "{root}/";\n')
    return str(config)


def test_the_mirrors_command(tmp_path, monkeypatch, capsys):
    # apt gets the command's environment, whose APT_CONFIG points it at the
    # stand-in's sources; the release names are read from the stand-in too.
    apt = system(tmp_path / 'debian', {'sources.list.d/debian.sources': DEB822})
    monkeypatch.setattr(sources, 'DISTRO_INFO', os.path.join(apt, sources.DISTRO_INFO))
    environment = dict(os.environ, APT_CONFIG=apt_config(tmp_path, apt))
    assert cli.main(['mirrors', 'trixie'], environment) == 0
    assert capsys.readouterr().out == \
        'http://mirror.example/debian\nhttp://security.example/debian-security\n'
    assert cli.main(['mirrors', 'trixie', '--mirror', 'http://m.example/os',
                     '--security', 'http://s.example/os'], environment) == 0
    assert capsys.readouterr().out == 'http://m.example/os\nhttp://s.example/os\n'
    environment['APT_CONFIG'] = apt_config(tmp_path, system(tmp_path / 'none', {}))
    monkeypatch.setattr(sources, 'OS_RELEASE', str(tmp_path / 'none'))
    assert cli.main(['mirrors', 'trixie', '--mirror', 'http://m.example/os'], environment) == 0
    assert capsys.readouterr().out == 'http://m.example/os\n\n'
    assert cli.main(['mirrors', 'trixie'], environment) == 1
    assert capsys.readouterr().out == ''


def test_apt_lines():
    assert sources.Mirrors('http://m.example/debian', 'http://s.example/ds').apt_lines('trixie') == [
        'deb http://m.example/debian trixie main',
        'deb http://m.example/debian trixie-updates main',
        'deb http://s.example/ds trixie-security main']
    assert sources.Mirrors('http://m.example/debian').apt_lines('trixie') == [
        'deb http://m.example/debian trixie main',
        'deb http://m.example/debian trixie-updates main']


def test_apt_lines_are_printed_for_the_shell_as_the_root_has_them(capsys):
    # tools/test-in-debian takes its lines from here.
    for given in (['http://m.example/debian'], ['http://m.example/debian', 'http://s.example/ds']):
        assert cli.main(['apt-lines', 'trixie', *given]) == 0
        assert capsys.readouterr().out.splitlines() == sources.Mirrors(*given).apt_lines('trixie')


def test_the_mirror_that_lacks_a_version_is_told(tmp_path):
    lock = tmp_path / 'lock'
    lock.write_text('suite: bookworm\narchitecture: amd64\npackage: cmake 3.25.1-1 amd64\n'
                    'package: cmake-data 3.25.1-1 all\npackage: dash 0.5.12-2 amd64\n'
                    'package: zlib1g 1:1.2.13.dfsg-1 amd64\n')
    root = tmp_path / 'root'
    write(str(root / 'var/lib/apt/lists/m_dists_bookworm_main_binary-amd64_Packages'),
          b'Package: cmake\nVersion: 3.25.1-1\nArchitecture: amd64\n\n'
          b'Package: cmake-data\nVersion: 3.25.1-1\nArchitecture: all\n\n'
          b'Package: dash\nVersion: 0.5.12-2\nArchitecture: i386\n\n'
          b'Package: zlib1g\nVersion: 1:1.2.13.dfsg-2\nArchitecture: amd64\n')
    write(str(root / 'var/lib/apt/lists/s_dists_bookworm-security_main_binary-amd64_Packages'),
          b'Package: zlib1g\nVersion: 1:1.2.13.dfsg-1\nArchitecture: amd64\n')
    # Only the Packages indices count.
    write(str(root / 'var/lib/apt/lists/m_dists_bookworm_InRelease'),
          b'Package: dash\nVersion: 0.5.12-2\nArchitecture: amd64\n')
    assert sources.missing_packages(Lock(str(lock)), str(root)) == ['dash 0.5.12-2 (amd64)']

    # As the make's hook runs it: status 1, the packages named, and where to look.
    done = subprocess.run([TOOL, 'available', '--lock', str(lock), '--name', 'C:lock', str(root)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.splitlines()[:2] == [
        'The mirror lacks these packages of C:lock at their locked versions:',
        '  dash 0.5.12-2 (amd64)']
    assert 'snapshot archive' in done.stderr
    os.unlink(root / 'var/lib/apt/lists/m_dists_bookworm_main_binary-amd64_Packages')
    assert len(sources.missing_packages(Lock(str(lock)), str(root))) == 3


@pytest.mark.parametrize('name', ['C:tools/build-root.lock', 'a "name" with $(touch x) and \'quotes\''])
def test_the_makes_hook_is_given_all_that_it_needs(tmp_path, name):
    """The hook that the make of a root from a lock without files hands
    mmdebstrap runs, as mmdebstrap runs it (sh -c, the root as $1), with the
    lock, its name and its architecture as its arguments: the environment's
    settings are not read again, and the name reaches it as it is."""
    lock = tmp_path / 'lock'
    lock.write_text('suite: bookworm\narchitectures: amd64 arm64\npackage: dash 0.5.12-2 amd64\n'
                    'package: dash 0.5.12-2 arm64\n')
    root = tmp_path / 'root'
    write(str(root / 'var/lib/apt/lists/m_dists_bookworm_main_binary-arm64_Packages'),
          b'Package: dash\nVersion: 0.5.12-1\nArchitecture: arm64\n')
    hook = make.available_hook(Lock(str(lock), name, 'arm64'), str(lock))
    assert hook.startswith('--setup-hook=')
    environment = dict(os.environ, BUILD_ROOT_ARCHITECTURE='not an architecture',
                       BUILD_ROOT_CACHE='/nonexistent/cache', BUILD_TIME_LIMIT='never')
    done = subprocess.run(['sh', '-c', hook.removeprefix('--setup-hook='), 'exec', str(root)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=environment, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[:2] == [
        f'The mirror lacks these packages of {name} at their locked versions:',
        '  dash 0.5.12-2 (arm64)']
    # Nothing in the name ran.
    assert sorted(os.listdir(tmp_path)) == ['lock', 'root']
