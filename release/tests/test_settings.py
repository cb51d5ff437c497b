"""The one declaration of the commands (notice_release.settings) against
what users read: release/README.md's tables of settings and statuses hold
its words, every setting that a module reads is declared, and each --help
prints it."""

import os
import re
import subprocess

import pytest

from notice_release import settings

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..'))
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
    chain's own)."""
    package = os.path.join(ROOT, 'release', 'notice_release')
    read = set()
    for folder, _, files in os.walk(package):
        for name in files:
            if name.endswith('.py'):
                with open(os.path.join(folder, name), encoding='utf-8') as f:
                    read |= set(re.findall(r"""environ\.get\(['"]([A-Z_]+)['"]""", f.read()))
    # The bounds' settings are named by constants; the release's by its ways.
    from notice_release import release
    from notice_release.buildroot import sandbox
    read |= {sandbox.TIME_SETTING, sandbox.SPACE_SETTING}
    assert read - {'XDG_CACHE_HOME'} <= {s.name for s in settings.SETTINGS}
    ways = set(release.WAYS) | {n for names in release.WAYS.values() for n in names} | release.ANY_WAY
    assert ways == {s.name for s in settings.SETTINGS if s.way}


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
