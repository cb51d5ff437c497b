"""install_missing of tools/common.sh against stand-ins for id, dpkg,
dpkg-query, apt-get and sudo (which clears the environment, as sudo does):
apt-get must get DEBIAN_FRONTEND=noninteractive, as root and through sudo;
its output stays out of sight when it works and is shown when it fails."""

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
