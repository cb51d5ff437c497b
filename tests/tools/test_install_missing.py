"""install_missing of tools/common.sh against stand-ins for id, dpkg,
dpkg-query, apt-get and sudo (which clears the environment, as sudo does):
apt-get must get DEBIAN_FRONTEND=noninteractive, as root and through sudo;
its output stays out of sight when it works and is shown when it fails. And
install_toolchain_for, which installs the host's toolchain only for a commit
without a build root's lock, in a repository of two commits."""

import os
import subprocess

import pytest


@pytest.fixture
def work(tmp_path, stand_ins):
    """The stand-ins, which read their settings from files in the work folder,
    as the environment does not reach them through sudo."""
    stand_ins("id", '#!/bin/sh\ncat "%s/uid"\n' % tmp_path)
    stand_ins("dpkg-query", "#!/bin/sh\nexit 1\n")
    stand_ins("dpkg", "#!/bin/sh\necho i386\n")
    stand_ins("sudo", '#!/bin/sh\nexec env -i PATH="$PATH" "$@"\n')
    stand_ins("apt-get", """#!/bin/sh
echo "apt-get $1 DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}" >>"%(work)s/calls"
echo "Reading package lists..."
if [ "$1" = install ] && [ -e "%(work)s/fail" ]; then
    echo "E: Unable to locate package wine32:i386" >&2
    exit 100
fi
""" % {"work": tmp_path})
    (tmp_path / "tmp").mkdir()
    return tmp_path


# user id, whether apt-get install fails, the exit status expected
CASES = [
    ("1000", False, 0),
    ("0", False, 0),
    ("1000", True, 1),
]


@pytest.mark.parametrize("uid, fails, expected", CASES,
                         ids=["user %s, apt-get failing: %s" % (uid, "yes" if fails else "no")
                              for uid, fails, _ in CASES])
def test_install_missing(checkout, stand_ins, work, uid, fails, expected):
    (work / "uid").write_text(uid + "\n")
    if fails:
        (work / "fail").touch()
    environment = dict(os.environ, PATH="%s:%s" % (stand_ins.folder, os.environ["PATH"]),
                       TMPDIR=str(work / "tmp"))
    run = subprocess.run(
        ["bash", "-c",
         'set -euo pipefail; source "$1/tools/common.sh"; PACKAGES=(wine32:i386 xvfb); install_missing',
         "_", checkout], env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    out = run.stdout
    assert run.returncode == expected, out
    assert "apt-get install DEBIAN_FRONTEND=noninteractive" in (work / "calls").read_text().splitlines(), \
        "apt-get install did not get DEBIAN_FRONTEND=noninteractive"
    if fails:
        assert any(line.startswith("E: Unable to locate package") for line in out.splitlines()), \
            "apt-get's error was not shown: " + out
    else:
        assert "Reading package lists" not in out, "apt-get's output was shown"
    assert not os.listdir(work / "tmp"), "its log was left behind"


@pytest.fixture
def history(tmp_path):
    """A repository of two commits, the first without a build root's lock and
    the second with one: (its folder, the first commit, the second)."""
    repository = tmp_path / "repo"
    git = ["git", "-C", str(repository), "-c", "user.name=Test", "-c", "user.email=test@invalid",
           "-c", "commit.gpgsign=false"]
    subprocess.run(["git", "init", "--quiet", str(repository)], check=True)
    commits = []
    for path in ("CMakeLists.txt", "tools/build-root.lock"):
        (repository / path).parent.mkdir(exist_ok=True)
        (repository / path).write_text("a file\n")
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "--quiet", "-m", "Adds " + path], check=True)
        commits.append(subprocess.run(git + ["rev-parse", "HEAD"], check=True, text=True,
                                      stdout=subprocess.PIPE).stdout.strip())
    return str(repository), commits[0], commits[1]


# The words given (OLD: the commit without a lock, NEW: the one with it), and
# whether the host's toolchain is installed.
WORDS = [
    (["NEW", "HEAD"], False),
    (["--ca", "certs.pem", "RIVuvodaVeder.exe", "NEW", "HEAD"], False),
    (["RIVuvodaVeder.exe", "OLD", "HEAD"], True),
    (["--no-revocation-check", "--", "RIVuvodaVeder.exe", "HEAD~1", "HEAD"], True),
    (["-x^{commit}", "no-such-revision", "HEAD"], False),
]


@pytest.mark.parametrize("words, installs", WORDS,
                         ids=["a commit with a lock", "with options and a file", "one without",
                              "one named by a revision", "words that name no commit"])
def test_the_toolchain_is_installed_only_for_a_commit_without_a_lock(checkout, history, words,
                                                                       installs):
    """install_toolchain_for (tools/verify gives it its arguments and HEAD)
    installs HOST_TOOLCHAIN_PACKAGES when a word names a commit without a
    lock, and for nothing else: a file, an option or a commit with a lock."""
    repository, old, new = history
    words = [{"OLD": old, "NEW": new}.get(word, word) for word in words]
    run = subprocess.run(
        ["bash", "-c", 'set -euo pipefail; source "$1/tools/common.sh"; ROOT=$2;'
         ' install_missing() { echo "install: $*"; }; install_toolchain_for "${@:3}"',
         "_", checkout, repository, *words], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    assert run.returncode == 0, run.stdout
    packages = subprocess.run(["bash", "-c", 'source "$1/release/packages.sh";'
                               ' echo "${HOST_TOOLCHAIN_PACKAGES[*]}"', "_", checkout],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    assert run.stdout == ("install: %s\n" % packages if installs else ""), run.stdout
