"""The counts `make test`'s summary reads from each stage's log."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import run_tests  # noqa: E402

CTEST_WITH_A_FAILED_GTEST = """\
Test project /work/build/cpp
    Start 1: Frames.RoundTrip
1/3 Test #1: Frames.RoundTrip ...   Passed    0.01 sec
2/3 Test #2: Serial.Timeout .......***Failed    2.01 sec
[==========] Running 1 test from 1 test suite.
[  PASSED  ] 0 tests.
[  FAILED  ] 1 test, listed below:
67% tests passed, 1 tests failed out of 3
"""

# (name, log, passed, failed, skipped, fuzz runs)
CASES = [
    ("pytest", "== 2 failed, 120 passed, 3 skipped, 15 deselected in 12.34s ==\n", 120, 2, 3, 0),
    ("pytest_quiet_errors_xpass", "5 passed, 1 error, 1 xpassed, 2 xfailed in 0.50s\n", 7, 2, 0, 0),
    ("pytest_long_run", "==== 300 passed in 402.11s (0:06:42) ====\n", 300, 0, 0, 0),
    ("ctest_ignores_the_gtest_lines_of_its_tests", CTEST_WITH_A_FAILED_GTEST, 2, 1, 0, 0),
    ("gtest_runs_add_up", "[  PASSED  ] 12 tests.\n[  PASSED  ] 11 tests.\n"
                          "[  SKIPPED ] 1 test, listed below:\n[  FAILED  ] 1 test, listed below:\n",
     23, 1, 1, 0),
    ("fuzzers", "stat::number_of_executed_units: 1000\nDone 1000 runs in 5 second(s)\n"
                "stat::number_of_executed_units: 234\n", 0, 0, 0, 1234),
    ("plain_closing_line", "PASS a (0.01 s)\nwine: 17 passed, 0 failed, 3 skipped\n", 17, 0, 3, 0),
    ("no_tests", "[1/3] Building CXX object x.o\n", 0, 0, 0, 0),
]


@pytest.mark.parametrize("log, passed, failed, skipped, fuzz_runs",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_counts_from_closing_lines(log, passed, failed, skipped, fuzz_runs):
    counts = run_tests.count_tests(log.splitlines(keepends=True))
    assert (counts.passed, counts.failed, counts.skipped, counts.fuzz_runs) == (
        passed, failed, skipped, fuzz_runs)


def test_summary_ends_in_the_totals_and_counts_a_failed_stage_without_tests():
    Counts, Result = run_tests.Counts, run_tests.Result
    results = [Result("build", False, Counts(), 60.0, "build/logs/build.log"),
               Result("test-python", True, Counts(passed=10, skipped=2, found=True), 5.0, "x"),
               Result("test-cpp", False, Counts(passed=3, failed=1, found=True), 7.0, "y")]
    text, ok = run_tests.summary(results, 72.0)
    assert not ok
    assert text.splitlines()[-1] == "13 passed, 2 failed, 2 skipped"
    assert "FAILED: build, test-cpp" in text
