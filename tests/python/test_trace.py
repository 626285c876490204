"""Tracing (VORN_TRACE) through a real Python 3.12 process: the variable is
read when `vorn` is imported, so each case runs its own program against the
test's virtual device."""
import datetime
import os
import re
import subprocess
import sys

import pytest

from vorn_sim.testing import SimProcess

pytest.importorskip("vorn")

from vorn_trace import SHOWN_BYTES  # noqa: E402

PREAMBLE = """
import logging, sys
import vorn
dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
def show(call):
    try:
        print(call())
    except RuntimeError as e:
        print("error:", e)
"""


def child_env(**variables):
    """This process's environment without the caller's own VORN_ settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    env.update(variables)
    return env


def run(port, body, env=None, setup=""):
    """Runs `body` after PREAMBLE; `setup` right after `import vorn`."""
    preamble = PREAMBLE.replace("import vorn\n", "import vorn\n" + setup)
    return subprocess.run([sys.executable, "-c", preamble + body, port], capture_output=True,
                          text=True, env=child_env(**(env or {})), timeout=60)


def trace_lines(text):
    return [line for line in text.splitlines() if " -> " in line]


TIME = r"(\d\d:\d\d:\d\d\.\d{6})"
MS = r" \((\d+\.\d{3}) ms\)$"

# (call in the program, fault set on the device first or None, the line after "PORT ");
# each fault applies only to its own kind of request.
CALLS = [
    ("dev.can_set_mode(vorn.CANMode.LOOPBACK)", None, r"CAN\[0\] set_mode \[01\] -> \[\]"),
    ("dev.can_write(vorn.CANMessage(0x123, [1, 2, 3]), 1)", None,
     r"CAN\[1\] write \[23 01 00 00 00 00 00 00 03 01 02 03\] -> \[\]"),
    ("dev.can_read()", None,
     r"CAN\[0\] read \[\] -> \[\]"),
    ("dev.i2c_transceive(0x50, [0], 3)", None, r"I2C\[0\] transceive \[50 00 03 00 00\] -> \[ff ff ff\]"),
    ("dev.serial()", None, r"METADATA serial \[\] -> \[56 4f 52 4e 2d 53 49 4d 2d 30 30 30 31\]"),
    ("dev.lin_status()", {"kind": "status", "code": -9, "periph_id": 9},
     r"LIN\[0\] status \[\] -> error: bad response -9"),
    ("dev.adc_read(2)", {"kind": "drop", "periph_id": 5}, r"ADC\[2\] read \[\] -> error: UART timeout"),
    ("dev.custom(list(range(%d)))" % SHOWN_BYTES, None,
     r"METADATA custom \[00 01 .* 4f\] -> \[00 01 .* 4f\]"),
    ("dev.custom(list(range(%d)))" % (SHOWN_BYTES + 1), None,
     r"METADATA custom \[00 01 .* 4f \.\.\. \(81 bytes\)\] -> \[00 .* 4f \.\.\. \(81 bytes\)\]"),
]


def test_every_field_of_a_trace_line(sim):
    for _, fault, _ in CALLS:
        if fault:
            sim.fault(**fault)
    proc = run(sim.port, "".join("show(lambda: %s)\n" % call for call, _, _ in CALLS),
               {"VORN_TRACE": "1"})
    out, err = proc.stdout, proc.stderr
    assert proc.returncode == 0, err
    lines = trace_lines(err)
    # The two limit queries of get_device come first.
    assert len(lines) == 2 + len(CALLS), err
    for line, (call, _, expected) in zip(lines[2:], CALLS):
        m = re.fullmatch(TIME + " " + re.escape(sim.port) + " " + expected + MS, line)
        assert m, "%s traced as %r" % (call, line)
        clock = datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f").time()
        now = datetime.datetime.now()
        assert abs(datetime.datetime.combine(now.date(), clock) - now) < datetime.timedelta(minutes=2)
        ms = float(m.group(2))
        if "UART timeout" in expected:
            assert 2000 <= ms < 3000
        else:
            assert 0 < ms < 1000
    assert "error: UART timeout" in out and "error: bad response -9" in out


# Where the lines go: (case, environment, logging set up by the program, on stderr, in the file)
ROUTES = [
    ("unconfigured_logging_gives_stderr", {"VORN_TRACE": "1"}, "", "^\\d\\d:", False),
    ("configured_logging_is_used", {"VORN_TRACE": "1"},
     "logging.basicConfig(format='LOG %(name)s %(levelname)s %(message)s', level=logging.INFO)\n",
     "^LOG vorn.trace DEBUG \\d\\d:", False),
    ("path_writes_only_the_file", {"VORN_TRACE": "{path}"},
     "logging.basicConfig(format='LOG %(message)s', level=logging.DEBUG)\n", None, True),
    ("zero_is_off", {"VORN_TRACE": "0"}, "", None, False),
    ("program_level_wins", {"VORN_TRACE": "1"},
     "logging.getLogger('vorn.trace').setLevel(logging.INFO)\n", None, False),
]


@pytest.mark.parametrize("env, setup, on_stderr, in_file", [r[1:] for r in ROUTES],
                         ids=[r[0] for r in ROUTES])
def test_where_the_lines_go(sim, tmp_path, env, setup, on_stderr, in_file):
    path = tmp_path / "trace.log"
    env = {k: v.format(path=path) for k, v in env.items()}
    proc = run(sim.port, "show(lambda: dev.echo('hi'))\n", env, setup)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "hi\n"
    lines = trace_lines(proc.stderr)
    if on_stderr is None:
        assert lines == []
    else:
        assert len(lines) == 3 and all(re.match(on_stderr, line) for line in lines), proc.stderr
        assert "METADATA echo [68 69] -> [68 69]" in lines[2]
    if in_file:
        written = path.read_text().splitlines()
        assert len(written) == 3 and written[2].endswith(")") and "METADATA echo [68 69]" in written[2]
    else:
        assert not path.exists()


# What a VORN_TRACE value does: (value, where the lines go: "stderr", the name
# of a file in the working directory, None for nowhere, or "refused").
VALUES = [
    ("yes", "stderr"), ("TRUE", "stderr"), ("on", "stderr"), ("stderr", "stderr"),
    ("off", None), ("no", None), ("False", None),
    ("./yes", "yes"), ("trace.log", "trace.log"),
    ("verbose", "refused"), ("2", "refused"),
]


@pytest.mark.parametrize("value, where", VALUES)
def test_what_each_value_means(sim, tmp_path, value, where):
    proc = subprocess.run([sys.executable, "-c", PREAMBLE + "show(lambda: dev.echo('hi'))\n",
                           sim.port], capture_output=True, text=True, cwd=tmp_path,
                          env=child_env(VORN_TRACE=value), timeout=60)
    files = sorted(p.name for p in tmp_path.iterdir())
    if where == "refused":
        assert proc.returncode != 0 and files == []
        assert "ImportError" in proc.stderr and "VORN_TRACE=%r is neither" % value in proc.stderr
        return
    assert proc.returncode == 0, proc.stderr
    assert len(trace_lines(proc.stderr)) == (3 if where == "stderr" else 0), proc.stderr
    if where in (None, "stderr"):
        assert files == []
    else:
        assert files == [where] and len((tmp_path / where).read_text().splitlines()) == 3


EXCHANGE_HANDLER = """
class Fields(logging.Handler):
    def emit(self, record):
        ex = record.exchange
        print(ex.periph_id, ex.periph_idx, ex.periph_fn, ex.request, ex.retcode, ex.answer,
              ex.error, ex.seconds > 0, ex.device == sys.argv[1])
logging.getLogger('vorn.trace').addHandler(Fields())
"""


def test_each_record_carries_its_exchange(sim):
    # A handler reads the bytes from the record, not from the line.
    sim.fault("status", code=-9, periph_id=2)
    proc = run(sim.port, "show(lambda: dev.echo('hi'))\nshow(lambda: dev.i2c_read(0x50, 2, 0))\n",
               {"VORN_TRACE": "1"}, EXCHANGE_HANDLER)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[2:] == [
        "0 0 2 b'hi' 0 b'hi' None True True", "hi",
        "2 0 2 b'P\\x00\\x02\\x00' None None bad response -9 True True", "error: bad response -9"]


RAISING_HANDLER = """
class Broken(logging.Handler):
    def emit(self, record):
        raise OSError("log server gone")
logging.getLogger().addHandler(Broken())
"""


def test_a_failing_handler_changes_no_result(sim):
    # The answer and the error both reach the program; logging's own report
    # of the handler's failure goes to stderr.
    sim.fault("status", code=-4, periph_id=2)
    proc = run(sim.port, "show(lambda: dev.i2c_read(0x50, 1))\nshow(lambda: dev.echo('ok'))\n",
               {"VORN_TRACE": "1"}, RAISING_HANDLER)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "error: bad response -4\nok\n"
    assert proc.stderr.count("--- Logging error ---") == 4   # the two limit queries and two calls
    assert "OSError: log server gone" in proc.stderr


@pytest.mark.parametrize("variable", ["VORN_TRACE", "VORN_RECORD"])
def test_a_file_that_cannot_be_opened_fails_the_import(tmp_path, variable):
    path = str(tmp_path / "missing" / "out")
    proc = subprocess.run([sys.executable, "-c", "import vorn"], capture_output=True, text=True,
                          env=child_env(**{variable: path}), timeout=60)
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr and "FileNotFoundError" in proc.stderr
    assert path in proc.stderr


def test_vorn_sim_verbose_prints_the_lines_the_host_traces():
    # Not the sim fixture: its stderr is the point here, not a sign of trouble.
    with SimProcess(verbose=True) as sim:
        sim.fault("status", code=-9, periph_id=2)
        proc = run(sim.port, "show(lambda: dev.can_write(vorn.CANMessage(0x7ff, [9])))\n"
                   "show(lambda: dev.i2c_transceive(0x50, [0], 3))\n"
                   "show(lambda: dev.custom(list(range(100))))\n", {"VORN_TRACE": "1"})
        assert sim.stop() == 0
        served = trace_lines(sim.errors())

    def timeless(line):
        return re.sub("^" + TIME + " | \\(\\d+\\.\\d{3} ms\\)$", "", line)
    assert len(served) == 5
    assert [timeless(line) for line in served] == [timeless(line) for line in trace_lines(proc.stderr)]
