"""Lints every tracked script of the checkout given: shellcheck over the shell
scripts (by their .sh name, a first line "# shellcheck shell=...", or a #!
line that runs sh, bash or dash, directly or through env) and over each
script that a CMakeLists.txt gives to "bash -c" in a bracket argument, and
pyflakes over the Python (by their .py name or a #! line that runs python). A
tracked file that is executable or starts with #! and is neither is named
and fails the test, so that no script goes unread. mypy checks the types of
the release chain's package, every function of it annotated. Any finding
fails it.

    python3 tests/lint.py CHECKOUT"""

import os
import re
import subprocess
import sys
import tempfile

SHELLS = ("sh", "bash", "dash")
# A script given to bash -c in a CMake bracket argument: [[...]], [=[...]=], ...
CMAKE_BASH = re.compile(r"\bbash\s+-c\s+\[(=*)\[(.*?)\]\1\]", re.DOTALL)
# The release chain's package, whose types mypy checks.
PACKAGE = "release/notice_release"
def interpreter(first):
    """The program a #! line runs, through env or not; None without one."""
    if not first.startswith(b"#!"):
        return None
    words = first[2:].decode(errors="replace").split()
    if not words:
        return ""
    name = os.path.basename(words[0])
    if name == "env":
        name = next((word for word in words[1:] if not word.startswith("-")), "")
    return name


def kind(path, mode):
    """"shell", "python", "unread" (a script of neither kind) or None (not a script)."""
    with open(path, "rb") as f:
        first = f.readline().rstrip(b"\n").replace(b"\0", b"")
    runs = interpreter(first)
    if path.endswith(".sh") or runs in SHELLS or first.startswith(b"# shellcheck shell="):
        return "shell"
    if path.endswith(".py") or (runs or "").startswith("python"):
        return "python"
    if runs is not None or mode == "100755":
        return "unread"
    return None


def mypy(cache):
    """mypy's command over PACKAGE, with CACHE as its cache folder (so that
    nothing is written into the checkout). The libraries that ship no types
    (asn1crypto, python-debian, PyKCS11) are taken as untyped; the options
    are those that Debian 12's mypy (1.0) and 13's (1.15) both take."""
    return ["mypy", "--cache-dir", cache, "--ignore-missing-imports",
            "--follow-imports=silent", "--disallow-untyped-defs", "--disallow-incomplete-defs",
            PACKAGE]


def tracked(checkout):
    """Each tracked file's path and mode."""
    listing = subprocess.run(["git", "-C", checkout, "ls-files", "-z", "--stage"], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
    for entry in filter(None, listing.split("\0")):
        meta, path = entry.split("\t", 1)
        yield path, meta.split()[0]


def main():
    checkout = sys.argv[1]
    os.chdir(checkout)
    found = {"shell": [], "python": [], "unread": []}
    cmake_scripts = []
    for path, mode in tracked("."):
        if not os.path.isfile(path):
            continue
        script = kind(path, mode)
        if script:
            found[script].append(path)
        if os.path.basename(path) == "CMakeLists.txt":
            with open(path) as f:
                text = f.read()
            for match in CMAKE_BASH.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                cmake_scripts.append(("%s:%d" % (path, line), match.group(2)))
    status = 0
    if found["unread"]:
        print("Neither shell nor Python, so not linted: " + " ".join(found["unread"]))
        status = 1
    with tempfile.TemporaryDirectory() as folder:
        inline = []
        # Each named by where it is, as shellcheck names it in a finding.
        for where, script in cmake_scripts:
            path = os.path.join(folder, where + ".sh")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/bash\n" + script + "\n")
            inline.append(path)
        print("shellcheck: %d scripts, and %d in CMakeLists.txt"
              % (len(found["shell"]), len(inline)))
        if subprocess.run(["shellcheck", "--external-sources", "--source-path=SCRIPTDIR"]
                          + found["shell"] + inline).returncode != 0:
            status = 1
    print("pyflakes: %d files" % len(found["python"]))
    if subprocess.run(["pyflakes3"] + found["python"]).returncode != 0:
        status = 1
    print("mypy: %s" % PACKAGE)
    with tempfile.TemporaryDirectory() as cache:
        if subprocess.run(mypy(cache)).returncode != 0:
            status = 1
    sys.exit(status)


main()
