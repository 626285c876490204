"""The README and the documentation pages as a reader uses them: every code
block runs as written, and the error table knows every message the library
throws.

A block may carry a marker on the line before its fence:
  <!-- test: bridge at /dev/ttyACM0 -->  runs with that path replaced by the
                                         port of a virtual bridge
  <!-- test: pytest -->                  runs as a pytest file
  <!-- test: skip, REASON -->            does not run, for the reason given
Unmarked python and sh blocks run as they are (sh with the virtual
environment's python first on PATH, in the source tree).
"""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

from vorn_sim.testing import SimProcess

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]

FENCE = re.compile(r"^(?:<!-- test: (?P<marker>.*?) -->\n)?```(?P<lang>[^\n]*)\n(?P<code>.*?)^```$",
                   re.M | re.S)


def blocks():
    for page in PAGES:
        text = page.read_text()
        for m in FENCE.finditer(text):
            if m["lang"].startswith("{"):
                continue  # a MyST directive (literalinclude, toctree, ...), not code
            line = text.count("\n", 0, m.start("lang")) + 1
            yield pytest.param(m["lang"], m["marker"], m["code"],
                               id=f"{page.relative_to(ROOT)}:{line}")


def run(args, **kwargs):
    env = dict(os.environ, PATH=f"{pathlib.Path(sys.executable).parent}:{os.environ['PATH']}")
    return subprocess.run(args, capture_output=True, text=True, timeout=120, env=env, **kwargs)


@pytest.mark.parametrize("lang, marker, code", blocks())
def test_code_block_runs_as_written(lang, marker, code, tmp_path):
    if marker and marker.startswith("skip"):
        reason = marker.removeprefix("skip").strip(" ,")
        assert reason, "a skipped block says why"
        pytest.skip(reason)
    assert lang in ("python", "sh"), f"a {lang or 'plain'} block must be marked skip, with a reason"
    if marker == "pytest":
        (tmp_path / "test_block.py").write_text(code)
        result = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      "test_block.py"], cwd=tmp_path)
    elif marker and marker.startswith("bridge at "):
        path = marker.removeprefix("bridge at ")
        assert path in code
        with SimProcess() as sim:
            result = run([sys.executable, "-c", code.replace(path, sim.port)], cwd=tmp_path)
    else:
        assert marker is None, f"unknown marker {marker!r}"
        shell = ["bash", "-euo", "pipefail", "-c"] if lang == "sh" else [sys.executable, "-c"]
        result = run([*shell, code], cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def thrown_messages():
    """Every string literal that src/ hands to a throwing call as its message:
    fail(...), runtime_error(...), throw_os_error(...), check_request(req, ...)."""
    found = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        if source.parent.name in ("python", "serve"):
            continue  # names and docstrings of the bindings; vorn-serve's own messages
        text = re.sub(r"/\*.*?\*/", "", source.read_text(), flags=re.S)
        code = "\n".join(line.split("//")[0] for line in text.splitlines())
        found.update(re.findall(r'(?:\w*(?:fail|error|Error)\w*\(|check_request\([^,()]*,)\s*"((?:[^"\\]|\\.)+)"',
                                code))
    return sorted(found)


def error_table():
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Errors and what to do about them", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith('| "')]
    return [text for row in rows for text in re.findall(r'"([^"]+)"', row.split(" | ")[0])]


def test_thrown_messages_are_found():
    # A change in how src/ throws must not make the next test pass vacuously.
    assert {"couldn't open COM port", "UART timeout", "data too long"} <= set(thrown_messages())


@pytest.mark.parametrize("message", thrown_messages())
def test_error_table_explains_every_thrown_message(message):
    # "bad response " is followed by the status; the table writes it "bad response N".
    assert any(entry == message or entry.startswith(message) and message.endswith(" ")
               for entry in error_table())
