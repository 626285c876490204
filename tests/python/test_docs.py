"""The README and the documentation pages as a reader uses them: every code
block runs as written, and the error table knows every message the library
throws.

A block may carry a marker on the line before its fence:
  <!-- test: bridge at /dev/ttyACM0 -->  runs with that path replaced by the
                                         port of a virtual bridge
  <!-- test: bridge at /dev/ttyACM0 with --can-dbc examples/bench.dbc -->
                                         the same, the bridge started with these
                                         vorn-sim options, in the source tree
  <!-- test: pytest -->                  runs as a pytest file
  <!-- test: pytest -n 2 -->             the same, with these options
  <!-- test: skip, REASON -->            does not run, for the reason given
Unmarked python and sh blocks run as they are (sh with the virtual
environment's python first on PATH, in the source tree).
"""
from __future__ import annotations

import importlib
import inspect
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


def sim_options(text):
    """SimProcess's keywords for vorn-sim options as a marker writes them
    (`--can-dbc examples/bench.dbc --can-wired`); files are the source tree's."""
    options = {}
    words = text.split()
    while words:
        flag = words.pop(0).removeprefix("--").replace("-", "_")
        if not words or words[0].startswith("--"):
            options[flag] = True
        else:
            value = words.pop(0)
            options.setdefault(flag, []).append(str(ROOT / value) if (ROOT / value).exists() else value)
    return options


@pytest.mark.parametrize("lang, marker, code", blocks())
def test_code_block_runs_as_written(lang, marker, code, tmp_path):
    if marker and marker.startswith("skip"):
        reason = marker.removeprefix("skip").strip(" ,")
        assert reason, "a skipped block says why"
        pytest.skip(reason)
    assert lang in ("python", "sh"), f"a {lang or 'plain'} block must be marked skip, with a reason"
    if marker == "pytest" or marker and marker.startswith("pytest "):
        (tmp_path / "test_block.py").write_text(code)
        result = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      *marker.split()[1:], "test_block.py"], cwd=tmp_path)
    elif marker and marker.startswith("bridge at "):
        path, _, options = marker.removeprefix("bridge at ").partition(" with ")
        assert path in code
        with SimProcess(**sim_options(options)) as sim:
            result = run([sys.executable, "-c", code.replace(path, sim.port)],
                         cwd=ROOT if options else tmp_path)
    else:
        assert marker is None, f"unknown marker {marker!r}"
        shell = ["bash", "-euo", "pipefail", "-c"] if lang == "sh" else [sys.executable, "-c"]
        result = run([*shell, code], cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# `pip install` of this checkout, with or without extras and quotes.
INSTALL_CHECKOUT = re.compile(r"^\s*(?:\S*/)?pip install\b[^#\n]*?\s(?P<arg>['\"]?\.(?:\[[^\]\s]*\])?['\"]?)(?=\s|$)",
                              re.M)


def test_install_instructions_build_the_module_once():
    # Every `pip install .` is a full build of about a minute: a block installs
    # the checkout in one command, its extras quoted (zsh refuses bare brackets).
    for page in PAGES:
        for m in FENCE.finditer(page.read_text()):
            args = [i["arg"] for i in INSTALL_CHECKOUT.finditer(m["code"])]
            where = f"{page.relative_to(ROOT)}: {args}"
            assert len(args) <= 1, where
            assert all("[" not in arg or arg[0] in "'\"" for arg in args), where


def test_getting_started_begins_without_hardware():
    # A reader without a bridge must get to a working script before the page
    # asks for one: the first block that opens a bridge opens a virtual one.
    page = (ROOT / "docs" / "getting-started.md").read_text()
    opening = [m for m in FENCE.finditer(page) if "get_device" in m["code"] or "open_bridge" in m["code"]]
    assert opening and "/dev/ttyACM" not in opening[0]["code"] + (opening[0]["marker"] or "")
    assert page.index("vorn-sim") < page.index("/dev/ttyACM")
    assert "connect.open_bridge" in page and "connect.add_arguments" in page


def test_virtual_device_page_lists_every_option_of_vorn_sim():
    shown = run([sys.executable, "-m", "vorn_sim", "--help"])
    assert shown.returncode == 0, shown.stderr
    options = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", shown.stdout)) - {"--help"}
    assert "--can-wired" in options
    page = (ROOT / "docs" / "virtual-device.md").read_text()
    assert {o for o in options if f"`{o}" not in page} == set()


def documented_members(obj):
    """(name, object) of what autodoc shows for a module or class of ours:
    the public classes and functions it defines, their methods and properties."""
    own = obj.__name__ if inspect.ismodule(obj) else obj.__module__
    for name, member in vars(obj).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(member) or inspect.isfunction(member):
            if member.__module__ == own:
                yield name, member
                if inspect.isclass(member):
                    yield from ((f"{name}.{n}", m) for n, m in documented_members(member))
        elif isinstance(member, property) and inspect.isclass(obj):
            yield name, member


def test_api_reference_explains_the_companion_packages():
    api = (ROOT / "docs" / "api.md").read_text()
    targets = re.findall(r"^\.\. auto(?:module|class):: ([\w.]+)$", api, re.M)
    assert {"vorn_sim.connect", "vorn_sim.testing", "vorn_can.VornBus", "vorn_trace"} <= set(targets)
    missing = []
    for target in targets:
        if target.startswith("vorn."):
            continue  # the module's own docstrings: test_docstrings.py
        try:
            obj = importlib.import_module(target)
        except ModuleNotFoundError:
            module, _, name = target.rpartition(".")
            obj = getattr(importlib.import_module(module), name)
        members = list(documented_members(obj))
        missing += [target] if not obj.__doc__ else []
        missing += [f"{target}.{name}" for name, member in members if not (member.__doc__ or "").strip()]
    assert missing == []


def table_rows(text):
    """The header and the (bridges, driven from) of each row of a bench/rack.py table."""
    lines = [re.split(r"\s{2,}", line.strip()) for line in text.splitlines()]
    head = next(i for i, cells in enumerate(lines) if cells[0] == "bridges")
    rows = []
    for cells in lines[head + 2:]:
        if len(cells) < 3:
            break
        rows.append(tuple(cells[:2]))
    return lines[head], rows


def test_many_bridges_page_quotes_the_rack_bench(tmp_path):
    # The page's figures come from `make bench-rack`: the table it prints, row for row.
    out = tmp_path / "rack.txt"
    result = run([sys.executable, "bench/rack.py", "--rounds", "1", "--seconds", "0.1", "--out", str(out)],
                 cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    assert out.read_text() == result.stdout
    page = (ROOT / "docs" / "many-bridges.md").read_text()
    quoted = [m["code"] for m in FENCE.finditer(page) if "driven from" in m["code"]]
    assert len(quoted) == 1
    head, rows = table_rows(result.stdout)
    assert [n for n, _ in rows] == [str(n) for n in (1, 1, 1, 4, 4, 4, 8, 8, 8, 16, 16, 16, 1, 1)]
    assert table_rows(quoted[0]) == (head, rows)


def test_bench_rack_sets_up_only_the_build():
    # Neither the test tools (Wine, MinGW, valgrind, ...) nor pyserial.
    dry = run(["make", "-n", "bench-rack"], cwd=ROOT)
    assert dry.returncode == 0, dry.stderr
    setups = [line for line in dry.stdout.splitlines() if "scripts/setup.sh" in line]
    assert setups == ["bash scripts/setup.sh build"], dry.stdout
    loads = run([sys.executable, "-c", "import sys; sys.modules['serial'] = None; "
                 "sys.path.insert(0, 'bench'); import rack"], cwd=ROOT)
    assert loads.returncode == 0, loads.stderr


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
