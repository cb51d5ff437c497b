"""The one declaration of the commands (notice_release.settings) against
what users read and what the commands do: release/README.md's tables of
settings and statuses hold its words, every setting that a module reads is
declared, each --help prints it, each parser takes what its usage shows and
refuses the rest, and the environment is read once, by settings.read, whose
Settings carry what the processes of a command get of it."""

import ast
import dataclasses
import os
import re
import subprocess
import sys
import typing

import pytest

from notice_release import ROOT, settings
from notice_release.buildroot import cli as build_root_cli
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
        assert row.get('way') == (declared[name].way and declared[name].way.words()), name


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
    # The bounds' settings are named by constants.
    from notice_release.buildroot import sandbox
    read |= {sandbox.TIME_SETTING, sandbox.SPACE_SETTING}
    assert read - {'XDG_CACHE_HOME', 'HOME'} <= {s.name for s in settings.SETTINGS}


def test_no_module_below_a_commands_main_reads_the_environment():
    """os.environ is named only as a command's main's default environment
    (its parameter environment's default, its annotation aside), and above
    main, where a module is run as a command (its __main__ block); os.getenv
    and os.putenv nowhere. Read from the source with ast."""
    package = os.path.join(ROOT, 'release', 'notice_release')
    names = ('environ', 'getenv', 'putenv', 'unsetenv')
    found = []
    for folder, _, files in os.walk(package):
        for name in files:
            if name.endswith('.py'):
                with open(os.path.join(folder, name), encoding='utf-8') as f:
                    tree = ast.parse(f.read())
                allowed = set()
                for node in ast.walk(tree):
                    if isinstance(node, ast.FunctionDef) and node.name == 'main':
                        arguments = node.args.args + node.args.kwonlyargs
                        defaults = [None] * (len(node.args.args) - len(node.args.defaults)) + \
                            node.args.defaults + node.args.kw_defaults
                        allowed |= {id(default) for argument, default in zip(arguments, defaults)
                                    if argument.arg == 'environment' and default is not None}
                for node in tree.body:
                    if isinstance(node, ast.If) and \
                            ast.unparse(node.test) in ("__name__ == '__main__'",):
                        allowed |= {id(inner) for inner in ast.walk(node)}
                for node in ast.walk(tree):
                    if isinstance(node, ast.Attribute) and node.attr in names and \
                            isinstance(node.value, ast.Name) and node.value.id == 'os' and \
                            id(node) not in allowed:
                        found.append(f'{name}:{node.lineno}: {ast.unparse(node)}')
    assert found == []


def test_each_way_of_signing_is_chosen_by_one_setting():
    """The ways that the signing settings use or need are each chosen by one
    of them, and every setting of tools/release's family has its part."""
    signing = [s for s in settings.SETTINGS if s.way]
    chosen = [s.way.chooses for s in signing if s.way.chooses]
    assert len(chosen) == len(set(chosen)) == 3
    for setting in signing:
        assert set(setting.way.needed_by) <= set(setting.way.used_by) <= set(chosen) | {settings.ANY_WAY}
        assert bool(setting.way.chooses) != bool(setting.way.used_by), setting.name
    assert {s.name for s in signing} == {s.name for s in settings.SETTINGS
                                         if s.name.startswith(settings.FAMILY)}


def test_the_settings_object_has_the_readmes_settings_as_its_fields():
    in_readme = {row[0].strip('`') for _, header, rows in tables() if header[0] == 'setting'
                 for row in rows}
    fields = [field.name for field in dataclasses.fields(settings.Settings)]
    assert fields[-2:] == ['given', 'environment']
    assert sorted(name.upper() for name in fields[:-2]) == sorted(in_readme)
    assert fields == [name.lower() for name in fields]
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.read({}).build_time_limit = 1
    # Each field has a type of its own, which its default is of.
    types = typing.get_type_hints(settings.Settings)
    for setting in settings.SETTINGS:
        kind = types[setting.attribute]
        assert kind is not object and isinstance(setting.default, typing.get_args(kind) or kind), \
            setting.name
    assert not hasattr(settings.Settings, 'get')


HOME = {'HOME': '/home/h'}
CACHE = '/home/h/.cache/rivuvodaveder/build-root'


@pytest.mark.parametrize('command, environ, wanted', [
    (None, HOME, dict(build_time_limit=600, build_space_limit=1024, verify_offline=False,
                      verify_crl_timeout=30.0, build_root_cache=CACHE, build_root_mirror=None,
                      sign_pkcs12=None, sign_timestamp_timeout=60, build_root_architecture=None,
                      given=frozenset())),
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
     dict(sign_timestamp_timeout=7, sign_timestamp_url='http://t/', sign_cert=None,
          given=frozenset({'SIGN_TIMESTAMP_TIMEOUT', 'SIGN_TIMESTAMP_URL'}))),
    # Set, even to its default, is told from unset.
    (settings.RELEASE, {'SIGN_TIMESTAMP_TIMEOUT': '60'},
     dict(sign_timestamp_timeout=60, given=frozenset({'SIGN_TIMESTAMP_TIMEOUT'}))),
    (settings.SIGNATURE_CHECK, {'VERIFY_OFFLINE': '1', 'BUILD_TIME_LIMIT': 'many'},
     dict(verify_offline=True, build_time_limit=600, given=frozenset({'VERIFY_OFFLINE'}))),
    (settings.AVAILABLE, {'BUILD_ROOT_ARCHITECTURE': 'no such', 'BUILD_ROOT_MIRROR': 'http://m/'},
     dict(build_root_architecture=None, build_root_mirror=None, given=frozenset())),
], ids=['defaults', 'set', 'not one', 'the user\'s cache', 'a command\'s own',
        'not its own', 'the release\'s', 'set to its default', 'the signature\'s check',
        'the root\'s hook reads none'])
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


SIGNATURE = [sys.executable, '-m', 'notice_release.signature']


@pytest.mark.parametrize('command', [
    ['tools/verify', '--help'], ['tools/release', '-h'], ['tools/build-root', '--help'],
    ['tools/build-root', 'run', '--help'], ['tools/build-root', 'export', '-h'],
    ['tools/build-root', 'available', '--help'], SIGNATURE + ['--help'],
    SIGNATURE + ['check', '-h'], SIGNATURE + ['describe', '--help'],
], ids=lambda command: ' '.join(command).replace(sys.executable, 'python3'))
def test_each_help_says_what_the_declaration_says(command):
    entry, arguments = (settings.SIGNATURE, command[3:]) if command[0] == sys.executable else \
        (command[0], command[1:])
    program = command[:3] if entry == settings.SIGNATURE else [os.path.join(ROOT, entry)]
    done = subprocess.run(program + arguments, capture_output=True, text=True, cwd=ROOT,
                          stdin=subprocess.DEVNULL,
                          env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, 'release')))
    assert done.returncode == 0, done.stderr
    name = f'{entry} {arguments[0]}' if arguments[0][0] != '-' else entry
    text = ' '.join(done.stdout.split())
    declared = settings.COMMANDS[name]
    wanted = ['usage: ' + name + ' ' + declared.usage(), 'exit status:']
    wanted += [o.name for o in declared.options] + [a.name for a in declared.arguments] + \
        [f'{status} ' for status, _ in declared.statuses]
    if declared.commands:
        shown = [settings.COMMANDS[c] for c in declared.commands if not settings.COMMANDS[c].hidden]
        wanted += [c.word for c in shown]
        # The chain's own commands are left out.
        assert not [c for c in declared.commands if settings.COMMANDS[c].hidden
                    and f' {settings.COMMANDS[c].word} ' in text]
        readers = [s for s in settings.SETTINGS if set(s.read_by) & set(declared.commands)]
    else:
        readers = [s for s in settings.SETTINGS if name in s.read_by]
    for setting in readers:
        wanted += [setting.name, ' '.join(settings.plain(setting.meaning).split())]
    for words in wanted:
        assert words in text, words


BUILD_ROOT_LOCK = os.path.join(ROOT, 'tools', 'build-root.lock')


@pytest.mark.parametrize('command, arguments, parsed', [
    (settings.VERIFY, ['f'], dict(file='f', commit='HEAD', ca=None, no_revocation_check=False)),
    (settings.VERIFY, ['--ca', 'r.pem', '--no-revocation-check', 'f', 'c'],
     dict(file='f', commit='c', ca='r.pem', signer=None, no_revocation_check=True)),
    # "--" ends the options, so a file may begin with "-".
    (settings.VERIFY, ['--signer', 's.pem', '--', '-f'], dict(file='-f', signer='s.pem')),
    (settings.RELEASE, [], dict(dir=None)),
    (settings.RELEASE, ['out'], dict(dir='out')),
    (settings.BUILD_ROOT, ['make'], dict(chosen=settings.MAKE, lock=BUILD_ROOT_LOCK, name=None)),
    (settings.BUILD_ROOT, ['run', '--name', 'C:l', '--src', 'd', '--', 'ls', '-l', '--src'],
     dict(chosen=settings.RUN, name='C:l', src='d', output=None, command=['ls', '-l', '--src'])),
    (settings.BUILD_ROOT, ['export', '--architecture', 'arm64', 'b.tar', '--lock', 'l'],
     dict(chosen=settings.EXPORT, lock='l', architecture='arm64', file='b.tar')),
    (settings.BUILD_ROOT, ['available', '--lock', 'l', '--name', "it's", '--architecture', 'arm64',
                           '/r'],
     dict(chosen=settings.AVAILABLE, lock='l', name="it's", architecture='arm64', root='/r')),
    (settings.BUILD_ROOT, ['apt-lines', 'trixie', 'http://m/'],
     dict(chosen=settings.APT_LINES, suite='trixie', mirror='http://m/', security=None)),
    (settings.SIGNATURE, ['check', '--ca', 'r.pem', 'f'],
     dict(chosen=settings.SIGNATURE_CHECK, ca='r.pem', signer=None, file='f')),
    (settings.SIGNATURE, ['describe', 'f'], dict(chosen=settings.SIGNATURE_DESCRIBE, file='f')),
], ids=lambda value: ' '.join(value) if isinstance(value, list) else None)
def test_each_parser_takes_what_its_usage_shows(command, arguments, parsed):
    given = vars(settings.parse(command, arguments))
    assert {name: given[name] for name in parsed} == parsed
    # Nothing more than the declaration's arguments and options.
    chosen = settings.COMMANDS[given.get('chosen', command)]
    assert set(given) - {'chosen'} == {a.dest for a in chosen.arguments + chosen.options
                                       if not isinstance(a, settings.Help)}


@pytest.mark.parametrize('command, arguments, usage, why', [
    (settings.VERIFY, [], settings.VERIFY, 'the following arguments are required: FILE'),
    (settings.VERIFY, ['f', 'c', 'more'], settings.VERIFY, 'unrecognized arguments: more'),
    (settings.VERIFY, ['-f'], settings.VERIFY, 'the following arguments are required: FILE'),
    (settings.VERIFY, ['--ca'], settings.VERIFY, 'argument --ca: expected one argument'),
    # No abbreviation of an option is taken for it.
    (settings.VERIFY, ['--no-rev', 'f'], settings.VERIFY, 'unrecognized arguments: --no-rev'),
    (settings.RELEASE, ['a', 'b'], settings.RELEASE, 'unrecognized arguments: b'),
    (settings.RELEASE, ['--sign'], settings.RELEASE, 'unrecognized arguments: --sign'),
    (settings.BUILD_ROOT, [], settings.BUILD_ROOT, 'the following arguments are required: COMMAND'),
    (settings.BUILD_ROOT, ['nothing'], settings.BUILD_ROOT, "invalid choice: 'nothing'"),
    (settings.BUILD_ROOT, ['make', '--more'], settings.MAKE, 'unrecognized arguments: --more'),
    (settings.BUILD_ROOT, ['run', '--', 'ls'], settings.RUN,
     'the following arguments are required: --src'),
    (settings.BUILD_ROOT, ['export'], settings.EXPORT,
     'the following arguments are required: FILE'),
    (settings.SIGNATURE, ['check'], settings.SIGNATURE_CHECK,
     'the following arguments are required: FILE'),
], ids=lambda value: ' '.join(value) if isinstance(value, list) else None)
def test_arguments_that_do_not_fit_are_refused_with_the_usage(command, arguments, usage, why):
    with pytest.raises(ChainError) as refused:
        settings.parse(command, arguments)
    assert refused.value.status == 2
    first, reason, last = str(refused.value).splitlines()
    assert first == f'usage: {usage} {settings.COMMANDS[usage].usage()}'
    assert reason.startswith(f'{usage}: ') and why in reason
    assert last == f'(see {usage} --help)'


@pytest.mark.parametrize('arguments, named', [
    (['--help'], settings.BUILD_ROOT), (['make', '-h'], settings.MAKE),
    (['run', '--src', 'd', '--help'], settings.RUN), (['nothing', '--help'], settings.BUILD_ROOT),
    (['mirrors', '--help'], settings.MIRRORS),
])
def test_the_help_asked_is_of_the_command_named_first(arguments, named, capsys):
    assert settings.parse(settings.BUILD_ROOT, arguments) is None
    assert capsys.readouterr().out == settings.help_text(named) + '\n'
    # After "--", the words are the command's that runs.
    assert settings.parse(settings.BUILD_ROOT, ['run', '--src', 'd', '--', 'ls', '--help']) \
        .command == ['ls', '--help']


def test_each_command_of_the_build_root_has_its_function():
    assert set(build_root_cli.FUNCTIONS) == set(settings.COMMANDS[settings.BUILD_ROOT].commands)


def test_the_environment_of_a_commands_processes_is_its_own_less_the_signing_settings():
    environ = {'HOME': '/h', 'PATH': '/only/here', 'SIGN_PKCS11_URI': 'pkcs11:object=k',
               'SIGN_TIMESTAMP_URL': 'http://t/', 'SOFTHSM2_CONF': '/c', 'BUILD_ROOT_DEBS': '/d'}
    for command in (settings.RELEASE, settings.VERIFY, None):
        read = settings.read(environ, command)
        assert dict(read.environment) == {'HOME': '/h', 'PATH': '/only/here',
                                          'SOFTHSM2_CONF': '/c', 'BUILD_ROOT_DEBS': '/d'}
        # It is not shown where the settings are.
        assert 'only/here' not in repr(read)
    with pytest.raises(TypeError):
        settings.read(environ).environment['PATH'] = '/elsewhere'
