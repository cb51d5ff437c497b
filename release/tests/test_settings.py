"""The one declaration of the commands (notice_release.settings) against
what users read: release/README.md's tables of settings and statuses hold
its words, every setting that a module reads is declared, and each --help
prints it."""

import dataclasses
import os
import re
import subprocess

import pytest

from notice_release import ROOT, settings
from notice_release.errors import ChainError

README = os.path.join(ROOT, 'release', 'README.md')


def tables(path=README):
    """Each Markdown table of PATH: (the line before it that is not blank,
    its header's cells, its rows' cells)."""
    found, lines = [], open(path, encoding='utf-8').read().splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith('|') and i + 1 < len(lines) and re.fullmatch(r'\|(-+\|)+', lines[i + 1]):
            before = next((line for line in reversed(lines[:i]) if line.strip()), '')
            rows, j = [], i + 2
            while j < len(lines) and lines[j].startswith('|'):
                rows.append(cells(lines[j]))
                j += 1
            found.append((before, cells(lines[i]), rows))
            i = j
        else:
            i += 1
    return found


def cells(line):
    return [cell.strip() for cell in line.strip().strip('|').split(' | ')]


def test_the_readmes_settings_are_the_declared_ones():
    seen = {}
    for _, header, rows in tables():
        if header[0] != 'setting':
            continue
        for row in rows:
            name = row[0].strip('`')
            assert name not in seen, f'{name} is in two tables of the README'
            seen[name] = dict(zip(header, row))
    declared = {s.name: s for s in settings.SETTINGS}
    assert sorted(seen) == sorted(declared)
    for name, row in seen.items():
        assert row['what'] == declared[name].meaning, name
        assert row.get('way') == declared[name].way, name


@pytest.mark.parametrize('before, statuses', [
    ('Every command of the chain answers by one convention:', settings.STATUSES),
    ('Its last line is the verdict:', settings.COMMANDS[settings.VERIFY].statuses),
], ids=['every command', 'tools/verify'])
def test_the_readmes_statuses_are_the_declared_ones(before, statuses):
    found = [rows for line, header, rows in tables() if header == ['status', 'meaning']
             and line == before]
    assert found == [[[str(status), meaning] for status, meaning in statuses]]


def test_every_setting_read_is_declared():
    """Each name that the package reads from the environment, as it names it
    in its sources, is a declared setting (or one of the few that are not the
    chain's own); and only settings.read reads it."""
    package = os.path.join(ROOT, 'release', 'notice_release')
    read, readers = set(), set()
    for folder, _, files in os.walk(package):
        for name in files:
            if name.endswith('.py'):
                with open(os.path.join(folder, name), encoding='utf-8') as f:
                    text = f.read()
                read |= set(re.findall(r"""environ\.get\(['"]([A-Z_]+)['"]""", text))
                if re.search(r'environ\.get\(', text):
                    readers.add(os.path.relpath(os.path.join(folder, name), package))
    assert readers == {'settings.py'}
    # The bounds' settings are named by constants; the release's by its ways.
    from notice_release import release
    from notice_release.buildroot import sandbox
    read |= {sandbox.TIME_SETTING, sandbox.SPACE_SETTING}
    assert read - {'XDG_CACHE_HOME', 'HOME'} <= {s.name for s in settings.SETTINGS}
    ways = set(release.WAYS) | {n for names in release.WAYS.values() for n in names} | release.ANY_WAY
    assert ways == {s.name for s in settings.SETTINGS if s.way}


def test_the_settings_object_has_the_readmes_settings_as_its_fields():
    in_readme = {row[0].strip('`') for _, header, rows in tables() if header[0] == 'setting'
                 for row in rows}
    fields = [field.name for field in dataclasses.fields(settings.Settings)]
    assert sorted(name.upper() for name in fields) == sorted(in_readme)
    assert fields == [name.lower() for name in fields]
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.read({}).build_time_limit = 1


HOME = {'HOME': '/home/h'}
CACHE = '/home/h/.cache/rivuvodaveder/build-root'


@pytest.mark.parametrize('command, environ, wanted', [
    (None, HOME, dict(build_time_limit=600, build_space_limit=1024, verify_offline=False,
                      verify_crl_timeout=30.0, build_root_cache=CACHE, build_root_mirror=None,
                      sign_pkcs12=None, sign_timestamp_timeout=None, build_root_architecture=None)),
    (settings.VERIFY, {**HOME, 'BUILD_TIME_LIMIT': ' 5 ', 'BUILD_SPACE_LIMIT': '3',
                       'VERIFY_OFFLINE': '1', 'VERIFY_CRL_TIMEOUT': '2.5'},
     dict(build_time_limit=5, build_space_limit=3, verify_offline=True, verify_crl_timeout=2.5)),
    (settings.VERIFY, {**HOME, 'VERIFY_OFFLINE': 'yes', 'BUILD_TIME_LIMIT': ''},
     dict(verify_offline=False, build_time_limit=600)),
    (settings.VERIFY, {**HOME, 'XDG_CACHE_HOME': '/x'},
     dict(build_root_cache='/x/rivuvodaveder/build-root')),
    (settings.CHECK, {**HOME, 'XDG_CACHE_HOME': '/x', 'BUILD_ROOT_CACHE': '/c',
                      'BUILD_ROOT_ARCHITECTURE': ' arm64 '},
     dict(build_root_cache='/c', build_root_architecture='arm64')),
    # What a command does not read keeps its default, however it is set.
    (settings.CHECK, {**HOME, 'BUILD_TIME_LIMIT': 'many', 'SIGN_PKCS12S': 'x',
                      'BUILD_ROOT_MIRROR': 'http://m/'},
     dict(build_time_limit=600, build_root_mirror=None)),
    (settings.RELEASE, {**HOME, 'SIGN_TIMESTAMP_TIMEOUT': '7', 'SIGN_TIMESTAMP_URL': 'http://t/',
                        'SIGN_CERT': ''},
     dict(sign_timestamp_timeout=7, sign_timestamp_url='http://t/', sign_cert=None)),
], ids=['defaults', 'set', 'not one', 'the user\'s cache', 'a command\'s own',
        'not its own', 'the release\'s'])
def test_each_setting_is_read_with_its_default(command, environ, wanted):
    read = settings.read(environ, command)
    assert {name: getattr(read, name) for name in wanted} == wanted


@pytest.mark.parametrize('command, environ, message', [
    (settings.VERIFY, {'BUILD_SPACE_LIMIT': '0'},
     "BUILD_SPACE_LIMIT='0' is not a whole number from 1 to 10000000."),
    (settings.VERIFY, {'VERIFY_CRL_TIMEOUT': 'soon'},
     "VERIFY_CRL_TIMEOUT: 'soon' is not a number of seconds"),
    (settings.RELEASE, {'SIGN_PKCS12S': 'x'}, 'SIGN_PKCS12S: no such setting of tools/release'),
    (settings.RELEASE, {'SIGN_CERT': '/nonexistent/cert.pem'},
     'SIGN_CERT: cannot read the file /nonexistent/cert.pem.'),
    (settings.RELEASE, {'SIGN_TIMESTAMP_TIMEOUT': '07'},
     "SIGN_TIMESTAMP_TIMEOUT: '07' is not a whole number of seconds."),
], ids=['a bound', 'a timeout', 'an unknown name', 'a file', 'a whole number'])
def test_a_setting_that_cannot_be_used_is_named(command, environ, message):
    with pytest.raises(ChainError) as error:
        settings.read(environ, command)
    assert str(error.value).startswith(message) and error.value.status == 2


@pytest.mark.parametrize('command', [
    ['tools/verify', '--help'], ['tools/release', '-h'], ['tools/build-root', '--help'],
    ['tools/build-root', 'run', '--help'], ['tools/build-root', 'export', '-h'],
], ids=' '.join)
def test_each_help_says_what_the_declaration_says(command):
    done = subprocess.run([os.path.join(ROOT, command[0])] + command[1:], capture_output=True,
                          text=True, cwd=ROOT, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    name = ' '.join(command[:2]) if command[0] == settings.BUILD_ROOT and command[1][0] != '-' \
        else command[0]
    text = ' '.join(done.stdout.split())
    declared = settings.COMMANDS.get(name)
    wanted = ['usage: ' + name, 'exit status:']
    if declared:
        wanted += [declared.usage[0]] + [o for o, _ in declared.options] + \
            [a for a, _ in declared.arguments] + [f'{status} ' for status, _ in declared.statuses]
        readers = [s for s in settings.SETTINGS if name in s.read_by]
    else:
        wanted += [c.split()[-1] for c in settings.BUILD_ROOT_COMMANDS]
        readers = [s for s in settings.SETTINGS
                   if set(s.read_by) & set(settings.BUILD_ROOT_COMMANDS)]
    for setting in readers:
        wanted += [setting.name, ' '.join(settings.plain(setting.meaning).split())]
    for words in wanted:
        assert words in text, words
