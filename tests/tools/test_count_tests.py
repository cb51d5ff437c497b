"""tools/count-tests on a ctest report and its entries (ctest's
--show-only=json-v1): each entry that writes a pytest report counts as its
cases, a case skipped inside it as skipped; an entry whose report is missing
or empty, or that failed with no failing case, counts as failed; a ctest-
skipped entry stays one skipped test. The combined report it writes counts
the same again."""

import json
import os
import subprocess

import pytest

CTEST_PASSED = '<testcase name="%s" status="run"/>'
CTEST_FAILED = '<testcase name="%s" status="fail"><failure message="Failed"/></testcase>'
CTEST_SKIPPED = '<testcase name="%s" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>'
# pytest's own --junitxml: no status, a case skipped or failed says so.
PYTEST_CASES = ('<testcase classname="t" name="a"/>'
                '<testcase classname="t" name="b"><skipped message="needs gpg"/></testcase>'
                '<testcase classname="t" name="c"/>')
PYTEST_FAILING = '<testcase classname="t" name="a"><failure message="assert"/></testcase>'

# name, the pytest entry's ctest result, its pytest report (None: none written),
# what count-tests prints, its status
CASES = [
    ("each case of the entry counts, a skipped one as skipped", CTEST_PASSED, PYTEST_CASES,
     "3 passed, 0 failed, 1 skipped", 0),
    ("a failing case fails the count", CTEST_FAILED, PYTEST_FAILING, "1 passed, 1 failed", 1),
    ("an entry without its report failed", CTEST_FAILED, None, "1 passed, 1 failed", 1),
    ("an entry that passed without its report failed too", CTEST_PASSED, None,
     "1 passed, 1 failed", 1),
    ("a report that holds no case failed", CTEST_PASSED, "", "1 passed, 1 failed", 1),
    ("an unreadable report failed", CTEST_PASSED, "<testsuite", "1 passed, 1 failed", 1),
    ("an entry that failed with every case passing failed", CTEST_FAILED, PYTEST_CASES,
     "3 passed, 1 failed, 1 skipped", 1),
    ("an entry that ctest skipped is one skipped test", CTEST_SKIPPED, None,
     "1 passed, 0 failed, 1 skipped", 0),
]


@pytest.mark.parametrize("entry, report, printed, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_pytest_entries_count_as_their_cases(checkout, tmp_path, entry, report, printed, expected):
    pytest_report = tmp_path / "pytest" / "tier.xml"
    if report is not None:
        pytest_report.parent.mkdir()
        pytest_report.write_text(
            report if report.startswith("<testsuite") else
            '<testsuites><testsuite name="pytest">%s</testsuite></testsuites>' % report)
    (tmp_path / "ctest.xml").write_text(
        "<testsuite>%s%s</testsuite>" % (CTEST_PASSED % "plain", entry % "tier"))
    (tmp_path / "tests.json").write_text(json.dumps({"kind": "ctestInfo", "tests": [
        {"name": "plain", "command": ["/usr/bin/true"]},
        {"name": "tier", "command": ["/usr/bin/python3", "-m", "pytest",
                                     "--junitxml=%s" % pytest_report, "tests"]},
    ]}))
    count_tests = os.path.join(checkout, "tools", "count-tests")
    run = subprocess.run([count_tests, str(tmp_path / "ctest.xml"), "--entries",
                          str(tmp_path / "tests.json"), "--write", str(tmp_path / "suite.xml")],
                         stdout=subprocess.PIPE, text=True)
    assert (run.stdout.strip(), run.returncode) == (printed, expected)
    again = subprocess.run([count_tests, str(tmp_path / "suite.xml")], stdout=subprocess.PIPE,
                           text=True)
    assert (again.stdout.strip(), again.returncode) == (printed, expected)
