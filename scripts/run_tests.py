#!/usr/bin/env python3
"""Runs the stages of `make test` and prints one summary at the end.

    python scripts/run_tests.py [--make-flag FLAG]... STAGE...

Each STAGE is a make target, run in the given order, every one of them even
after a failure, with its whole output in build/logs/STAGE.log. A stage that
fails has the tail of its log shown. The summary lists each stage with its
result, its test counts (read from the closing lines of pytest, ctest,
GoogleTest and libFuzzer in its log) and its time; its last line is the
totals alone ("N passed, N failed, N skipped"), and the exit status is 1 if
any stage failed. The summary is also kept in build/logs/summary.txt.

A stage that passed is not remade as a prerequisite of a later one (make -o):
`build` runs once. A failed one is, so what depends on it fails too.
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import time

LOG_DIR = os.path.join("build", "logs")
TAIL_LINES = 60

# pytest: "==== 3 failed, 120 passed, 2 skipped in 4.51s ====" (or without the
# rules under -q). Errors count as failures; an xpass is one under xfail_strict.
PYTEST_LINE = re.compile(r"^=*\s*((?:\d+ [a-z]+(?:, )?)+) in [\d.]+s(?: \([\d:]+\))?\s*=*$")
PYTEST_WORD = re.compile(r"(\d+) ([a-z]+)")
PYTEST_KIND = {"passed": "passed", "xfailed": "passed", "failed": "failed", "error": "failed",
               "errors": "failed", "xpassed": "failed", "skipped": "skipped"}
# Any other runner's plain closing line: "wine: 17 passed, 0 failed, 3 skipped".
PLAIN_LINE = re.compile(r"^(?:\w+: )?(\d+) passed, (\d+) failed(?:, (\d+) skipped)?$")
# ctest: "100% tests passed, 0 tests failed out of 57"
CTEST_START = re.compile(r"^Test project ")
CTEST_LINE = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)")
# GoogleTest run directly: "[  PASSED  ] 12 tests." "[  FAILED  ] 1 test, listed below:"
GTEST_LINE = re.compile(r"^\[  (PASSED|FAILED|SKIPPED) +\] (\d+) tests?[.,]")
# libFuzzer with -print_final_stats=1
FUZZ_LINE = re.compile(r"^stat::number_of_executed_units: (\d+)")


@dataclasses.dataclass
class Counts:
    passed: int = 0
    failed: int = 0
    skipped: int = 0
    fuzz_runs: int = 0
    found: bool = False  # any closing line at all

    def add(self, other: Counts) -> None:
        for field in ("passed", "failed", "skipped", "fuzz_runs"):
            setattr(self, field, getattr(self, field) + getattr(other, field))
        self.found = self.found or other.found

    def describe(self) -> str:
        if not self.found:
            return "-"
        parts = []
        if self.passed or self.failed or self.skipped or not self.fuzz_runs:
            parts.append(f"{self.passed} passed")
        if self.failed:
            parts.append(f"{self.failed} failed")
        if self.skipped:
            parts.append(f"{self.skipped} skipped")
        if self.fuzz_runs:
            parts.append(f"{self.fuzz_runs} fuzz runs")
        return ", ".join(parts)


def count_tests(lines) -> Counts:
    """Sums the closing lines of every test runner in a stage's output.

    GoogleTest's own lines inside ctest's output (the output of a failed test)
    are ctest's business: only ctest's closing line counts there."""
    counts = Counts()
    in_ctest = False
    for raw in lines:
        line = raw.strip()
        if CTEST_START.match(line):
            in_ctest = True
        elif m := CTEST_LINE.match(line):
            failed, total = int(m[1]), int(m[2])
            counts.add(Counts(passed=total - failed, failed=failed, found=True))
            in_ctest = False
        elif (m := GTEST_LINE.match(line)) and not in_ctest:
            kind = {"PASSED": "passed", "FAILED": "failed", "SKIPPED": "skipped"}[m[1]]
            counts.add(Counts(**{kind: int(m[2])}, found=True))
        elif m := PYTEST_LINE.match(line):
            found = Counts(found=True)
            for number, word in PYTEST_WORD.findall(m[1]):
                if kind := PYTEST_KIND.get(word):
                    setattr(found, kind, getattr(found, kind) + int(number))
            counts.add(found)
        elif m := PLAIN_LINE.match(line):
            counts.add(Counts(passed=int(m[1]), failed=int(m[2]), skipped=int(m[3] or 0), found=True))
        elif m := FUZZ_LINE.match(line):
            counts.add(Counts(fuzz_runs=int(m[1]), found=True))
    return counts


@dataclasses.dataclass
class Result:
    stage: str
    ok: bool
    counts: Counts
    seconds: float
    log: str


def run_stage(stage: str, make_flags: list[str], done: list[str]) -> Result:
    log = os.path.join(LOG_DIR, f"{stage}.log")
    command = ["make", "--no-print-directory", *make_flags]
    for earlier in done:
        command += ["-o", earlier]
    command.append(stage)
    start = time.monotonic()
    with open(log, "w") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    with open(log, errors="replace") as f:
        lines = f.readlines()
    return Result(stage, status == 0, count_tests(lines), seconds, log)


def show_tail(result: Result) -> None:
    with open(result.log, errors="replace") as f:
        lines = f.readlines()
    print(f"---- {result.stage} FAILED; last {min(TAIL_LINES, len(lines))} lines of {result.log}:")
    sys.stdout.writelines(lines[-TAIL_LINES:])
    print(f"---- end of {result.stage}", flush=True)


def minutes(seconds: float) -> str:
    return f"{int(seconds // 60)}:{seconds % 60:04.1f}"


def summary(results: list[Result], seconds: float) -> tuple[str, bool]:
    width = max(len("stage"), *(len(r.stage) for r in results))
    rows = [f"{'stage':<{width}}  result  {'time':>7}  tests"]
    total = Counts()
    for r in results:
        rows.append(f"{r.stage:<{width}}  {'passed' if r.ok else 'FAILED':<6}  "
                    f"{minutes(r.seconds):>7}  {r.counts.describe()}")
        total.add(r.counts)
        # A stage that failed without a failing test (a build error, a
        # crash) still counts as one failure in the totals.
        if not r.ok and not r.counts.failed:
            total.failed += 1
    failed = [r.stage for r in results if not r.ok]
    rows.append(f"{len(results) - len(failed)} of {len(results)} stages passed in {minutes(seconds)}"
                + (f"; FAILED: {', '.join(failed)}" if failed else "")
                + f"; logs in {LOG_DIR}/")
    last = f"{total.passed} passed, {total.failed} failed"
    if total.skipped:
        last += f", {total.skipped} skipped"
    rows.append(last)
    return "\n".join(rows), not failed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--make-flag", action="append", default=[],
                        help="passed to every make run, e.g. -o setup")
    parser.add_argument("stages", nargs="+")
    args = parser.parse_args()
    make_flags = [part for flag in args.make_flag for part in flag.split()]

    os.makedirs(LOG_DIR, exist_ok=True)
    results: list[Result] = []
    start = time.monotonic()
    for number, stage in enumerate(args.stages, 1):
        print(f"[{number}/{len(args.stages)}] {stage} ...", end=" ", flush=True)
        result = run_stage(stage, make_flags, [r.stage for r in results if r.ok])
        results.append(result)
        print(f"{'passed' if result.ok else 'FAILED'} in {minutes(result.seconds)}"
              f" ({result.counts.describe()})", flush=True)
        if not result.ok:
            show_tail(result)
    text, ok = summary(results, time.monotonic() - start)
    print("\n" + text, flush=True)
    with open(os.path.join(LOG_DIR, "summary.txt"), "w") as f:
        f.write(text + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
