"""The package's modules in one direction: each imports only modules below
it, so that no import leads back to the module it came from, and no module
imports one of the package's modules inside a function (the way round a
circle). Read from the source with ast, not by importing it."""

import ast
import os

import pytest

from notice_release import RELEASE

PACKAGE = os.path.join(RELEASE, 'notice_release')


def modules(folder):
    """Each module of the package whose top is FOLDER, by its dotted name:
    (its path, whether it is a package's __init__)."""
    found = {}
    top = os.path.dirname(folder)
    for where, _, files in os.walk(folder):
        for name in files:
            if name.endswith('.py'):
                path = os.path.join(where, name)
                dotted = os.path.relpath(path, top)[:-3].replace(os.sep, '.')
                package = dotted.endswith('.__init__')
                found[dotted.removesuffix('.__init__')] = (path, package)
    return found


def imported(module, package, node, known):
    """The package's modules that the import NODE in MODULE (PACKAGE: whether
    it is a package's __init__) names, of those KNOWN."""
    if isinstance(node, ast.Import):
        return {alias.name for alias in node.names if alias.name in known}
    if node.level:
        parts = module.split('.') if package else module.split('.')[:-1]
        base = '.'.join(parts[:len(parts) - node.level + 1] + ([node.module] if node.module else []))
    else:
        base = node.module or ''
    # "from . import x" names the module x; "from .x import name" the module x.
    return {f'{base}.{alias.name}' if f'{base}.{alias.name}' in known else base
            for alias in node.names} & set(known)


def graph(folder):
    """Each module's imports of the package's modules (module -> set), and
    the imports of them inside a function: [(module, function, the import)]."""
    known = modules(folder)
    edges, inside = {}, []
    for module, (path, package) in known.items():
        with open(path, encoding='utf-8') as f:
            tree = ast.parse(f.read(), path)
        edges[module] = set()
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                edges[module] |= imported(module, package, node, known) - {module}
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                inside += [(module, node.name, ast.unparse(inner)) for inner in ast.walk(node)
                           if isinstance(inner, (ast.Import, ast.ImportFrom))
                           and imported(module, package, inner, known)]
    return edges, inside


def circles(edges):
    """Each circle of imports found, as the modules along it."""
    found, state, path = [], {}, []

    def walk(module):
        state[module] = 'open'
        path.append(module)
        for other in sorted(edges[module]):
            if state.get(other) == 'open':
                found.append(path[path.index(other):] + [other])
            elif other not in state:
                walk(other)
        path.pop()
        state[module] = 'done'
    for module in sorted(edges):
        if module not in state:
            walk(module)
    return found


def test_no_module_imports_one_above_it():
    edges, inside = graph(PACKAGE)
    assert 'notice_release.buildroot.sandbox' in edges['notice_release.buildroot.userns']
    assert circles(edges) == []
    assert inside == []


@pytest.mark.parametrize('files, circle, inside', [
    ({'a.py': 'from . import b\n', 'b.py': 'from .c import name\n', 'c.py': 'from .a import x\n'},
     ['p.a', 'p.b', 'p.c', 'p.a'], []),
    ({'a.py': 'from . import b\n', 'b.py': 'def f():\n    from .a import x\n'},
     ['p.a', 'p.b', 'p.a'], [('p.b', 'f', 'from .a import x')]),
    ({'a.py': 'import os\nfrom .sub import d\n', 'sub/__init__.py': '',
      'sub/d.py': 'from .. import a\n'}, ['p.a', 'p.sub.d', 'p.a'], []),
    ({'a.py': 'from . import b\n', 'b.py': 'def f():\n    import json\n'}, None, []),
], ids=['three modules around', 'round a circle inside a function', 'through a subpackage',
        'no circle, a library imported inside a function'])
def test_a_circle_is_found(tmp_path, files, circle, inside):
    """The reading finds what it is for, in a stand-in package p."""
    for name, text in {'__init__.py': '', **files}.items():
        path = tmp_path / 'p' / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    edges, found_inside = graph(str(tmp_path / 'p'))
    assert circles(edges) == ([circle] if circle else [])
    assert found_inside == inside
