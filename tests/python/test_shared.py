"""What the tools share (vorn_bridge): who may import what, and the words a
failure reads in, for each kind of bridge and each audience."""
import socket
import subprocess
import sys

import pytest

import vorn
from vorn_bridge.explain import bridge_kind, explain


def _python_prints(code):
    """What a fresh interpreter prints running `code`, which must succeed."""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_the_other_tools_load_nothing_of_the_command():
    code = ("import sys, vorn_can, vorn_serve.__main__, vorn_labgrid, vorn_labgrid.driver, "
            "vorn_sim.connect, vorn_bridge.naming, vorn_bridge.explain, vorn_bridge.values, "
            "vorn_bridge.canframes, vorn_bridge.candb\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('vorn_cli', 'nicegui', "
            "'cantools')))")
    assert _python_prints(code) == "[]"


# A fresh interpreter in which no tool can be imported: vorn_bridge must work
# there, as every tool imports it and it imports none of them.
_WITHOUT_TOOLS = """\
import importlib, pkgutil, sys
TOOLS = {"vorn_sim", "vorn_cli", "vorn_serve", "vorn_labgrid", "vorn_can", "vorn_trace"}
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in TOOLS:
            raise ModuleNotFoundError("vorn_bridge imported the tool %s" % name, name=name)
sys.meta_path.insert(0, Refuse())
import vorn_bridge
for info in pkgutil.iter_modules(vorn_bridge.__path__):
    importlib.import_module("vorn_bridge." + info.name)
"""


def test_vorn_bridge_works_where_no_tool_can_be_imported():
    code = _WITHOUT_TOOLS + (
        "from vorn_bridge.explain import explain, lin_outcome\n"
        "print(lin_outcome(0x0005, 'virtual'))\n"
        "print(lin_outcome(0x0002, 'pty'))\n"
        "print(explain(RuntimeError('bad response -9'), 'sim'))")
    assert _python_prints(code).splitlines() == [
        "no response, checksum error (status word 0x0005)",
        "failed (status word 0x0002; if this pseudo-terminal is vorn-sim's: wrong length)",
        "bad response -9: the virtual bridge's status -9: no I2C target acknowledged that "
        "address (the EEPROM is at 0x50) (all of them: docs/virtual-device.md)"]


def _failure(message, cause=None):
    exc = RuntimeError(message)
    exc.__cause__ = cause
    return exc


REFUSED = ConnectionRefusedError(111, "Connection refused")
NO_FILE = FileNotFoundError(2, "No such file or directory")

# (failure, bridge name, audience, what the line says, what it must not say)
LINES = [
    (_failure("couldn't open COM port", NO_FILE), "/dev/ttyACM7", "command",
     "couldn't open COM port (No such file or directory): check the path (`vorn list`), your "
     "access rights (group dialout)", None),
    (_failure("couldn't open COM port", REFUSED), "socket://lab1:7741", "command",
     "couldn't open COM port (Connection refused): is vorn-serve running at that address and "
     "port, and can this machine reach it? When busy, it serves no more than its --max-clients",
     "dialout"),
    (_failure("couldn't open COM port", REFUSED), "socket://lab1:7741", "page",
     "is vorn-serve running at that address", "dialout"),
    (_failure("UART timeout"), "socket://lab1:7741", "command",
     "UART timeout: no answer within 2 s through vorn-serve", "--baud"),
    (_failure("UART timeout"), "/dev/ttyACM0", "command",
     "UART timeout: the bridge did not answer within 2 s: check cable, power and --baud", None),
    (_failure("UART timeout"), "/dev/ttyACM0", "page",
     "check cable, power and the baud rate", "--baud"),
    (_failure("UART timeout"), "sim", "page",
     "the virtual bridge did not answer within 2 s", "cable"),
    (_failure("USB transfer request failed"), "usb:serial=A1", "command",
     "replug the bridge and run `vorn list`", None),
    (_failure("USB transfer request failed"), "usb", "page",
     "replug the bridge and search for bridges again", "vorn list"),
    (_failure("bad response -9"), "sim", "command",
     "bad response -9: the virtual bridge's status -9: no I2C target acknowledged that address",
     None),
    (_failure("bad response -9"), "sim", "page",
     "bad response -9: the virtual bridge's status -9: no I2C target acknowledged that address",
     None),
    (_failure("bad response -9"), "usb:0", "page",
     "the bridge refused the command: an instance it does not have, a target that does not "
     "answer, or a setting it does not support (the Connect tab shows the instances)", "vorn "),
    (_failure("data too long"), "usb:0", "command", "(`vorn info` shows the limit)", None),
    (ValueError("a LIN frame carries at most 8 bytes"), "sim", "page",
     "a LIN frame carries at most 8 bytes", "ValueError"),
    (_failure("something new"), "/dev/ttyACM0", "command", "something new: see `vorn help`", None),
    (_failure("something new"), "/dev/ttyACM0", "page", "something new", "vorn help"),
]


@pytest.mark.parametrize("exc,name,audience,says,never", LINES)
def test_a_failure_in_words(exc, name, audience, says, never):
    line = explain(exc, name, audience)
    assert says in line, line
    assert never is None or never not in line, line


@pytest.mark.parametrize("name,kind", [
    ("sim", "virtual"), ("usb", "usb"), ("usb:serial=3", "usb"), ("socket://[::1]:7741", "socket"),
    ("/dev/ttyACM0", "serial"), ("COM3", "serial"), (None, "serial"),
])
def test_bridge_kinds(name, kind):
    assert bridge_kind(name) == kind


def test_a_socket_bridge_nobody_serves_gets_the_socket_hint():
    # The command, against a real refused connection: no "group dialout" for TCP.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    name = "socket://127.0.0.1:%d" % port
    with pytest.raises(RuntimeError) as failed:
        vorn.UARTInterface.get_device(name, 115200)
    line = explain(failed.value, name)
    assert "is vorn-serve running at that address" in line and "dialout" not in line
    run = subprocess.run([sys.executable, "-m", "vorn_cli", "info", "--port", name],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and run.stderr.strip() == "vorn: %s: %s" % (name, line)


def test_the_old_home_of_bridge_names_still_works_and_says_where_they_went():
    code = ("import warnings\n"
            "warnings.simplefilter('always')\n"
            "with warnings.catch_warnings(record=True) as caught:\n"
            "    from vorn_cli.naming import parse, open_bridge\n"
            "import vorn_bridge.naming\n"
            "assert parse is vorn_bridge.naming.parse and open_bridge is vorn_bridge.naming.open_bridge\n"
            "print([(w.category.__name__, str(w.message)) for w in caught])")
    assert _python_prints(code) == "[('DeprecationWarning', 'vorn_cli.naming is now vorn_bridge.naming')]"
