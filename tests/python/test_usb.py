"""USB discovery and metadata commands from Python, through real libusb against
the emulated devices of tests/usb/devices.json.

These run only under tests/usb/with_sim.py (`make test-usb`), which starts the
simulator and puts this interpreter under libumockdev-preload."""
import gc
import os
import subprocess
import sys
import time
import warnings

import pytest

import vorn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "usb"))
from with_sim import control  # noqa: E402

CONTROL = os.environ.get("VORN_USB_SIM")
pytestmark = pytest.mark.usb

MATCHING = {"SIM-PLAIN", "SIM-IN-FIRST", "SIM-MULTI-8", "SIM-MULTI-9"}


def sim(op, **fields):
    reply = control(CONTROL, op, **fields)
    assert "error" not in reply, reply
    return reply


@pytest.fixture(autouse=True)
def restored():
    # A Device kept alive by a reference cycle (an exception's traceback, for
    # one) would still hold its interface: the next discovery would skip it.
    # Restored afterwards too, so that the next file finds the bridges as set up.
    gc.collect()
    sim("restore")
    yield
    sim("restore")


def find_plain():
    """SIM-PLAIN from a fresh discovery."""
    found = [d for d in vorn.USBInterface.list_devices() if d.serial() == "SIM-PLAIN"]
    # A failed test's traceback may keep its Device, and so the claim, alive.
    assert found, "SIM-PLAIN not found: still claimed by an earlier test's Device?"
    return found[0]


@pytest.fixture
def plain():
    return find_plain()


def test_list_devices_finds_each_matching_interface():
    devices = vorn.USBInterface.list_devices()
    assert all(isinstance(d, vorn.Device) for d in devices)
    assert sorted(d.serial() for d in devices) == sorted(MATCHING)


def test_list_devices_is_empty_without_a_matching_interface():
    for dev, iface in [("plain", 0), ("in-first", 0), ("multi", 8), ("multi", 9)]:
        sim("string", dev=dev, iface=iface, text="VORN USB2")
    assert vorn.USBInterface.list_devices() == []


def test_each_call_returns_new_devices():
    first = vorn.USBInterface.list_devices()
    del first  # releases every claimed interface
    again = vorn.USBInterface.list_devices()
    assert len(again) == len(MATCHING)


def test_metadata_commands(plain):
    assert plain.serial() == "SIM-PLAIN"
    assert plain.num_inst(vorn.InstID.CAN) == 2
    assert plain.echo("over usb") == "over usb"
    assert plain.req_max_size() == 512
    assert plain.resp_max_size() == 128
    assert plain.custom([0, 1, 255]) == [0, 1, 255]
    assert plain.custom([]) == []
    with pytest.raises(RuntimeError, match="^data too long$"):
        plain.echo("x" * 513)
    requests = sim("log", dev="plain")["requests"]
    assert requests[-1] == "0000000005000000"  # the empty custom; nothing sent for the refused echo


@pytest.mark.parametrize("fault, message", [
    (dict(kind="status", code=-2), "bad response -2"),
    (dict(kind="wrong_length", extra=[0, 0, 0]), "wrong USB transfer response length"),
])
def test_transport_errors_are_runtime_errors(plain, fault, message):
    sim("fault", dev="plain", **fault)
    with pytest.raises(RuntimeError) as err:
        plain.serial()
    assert str(err.value) == message
    assert plain.serial() == "SIM-PLAIN"


LATE = 3.4  # past the 3 s transfer time-out, with room for a loaded machine
ADC = vorn.InstID.ADC.value


@pytest.fixture
def bridge(plain):
    return plain


def fails_with_time_out(call):
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^USB transfer response failed$") as err:
        call()
    # Not before the transfer time-out; never as late as a second one.
    assert 2.9 <= time.monotonic() - start < 6.0
    cause = err.value.__cause__
    assert isinstance(cause, TimeoutError), repr(cause)
    assert cause.strerror.startswith("LIBUSB_ERROR_TIMEOUT: ") and cause.filename == "usb:001:002"


# The device answers in order: the late answer comes out ahead of the next
# call's, whether it arrives before that call or while it is under way.
@pytest.mark.parametrize("pause", [0.5, 0.0], ids=["arrives_before_next_request", "arrives_during_next_request"])
def test_late_answer_does_not_answer_the_next_command(adc, pause):
    sim("fault", dev="plain", kind="late", seconds=LATE, periph_id=ADC)
    fails_with_time_out(lambda: adc.adc_read(0))
    time.sleep(pause)
    assert adc.adc_read(1) == 2222
    # In step again: one request, one answer.
    start = len(sim("log", dev="plain")["events"])
    assert adc.adc_read(0) == 1111
    assert sim("log", dev="plain")["events"][start:] == ["out 8", "in 132"]


def test_two_late_answers_in_a_row(adc):
    sim("fault", dev="plain", kind="late", seconds=LATE, periph_id=ADC, count=2)
    fails_with_time_out(lambda: adc.adc_read(0))
    fails_with_time_out(lambda: adc.adc_read(1))
    assert adc.adc_read(0) == 1111
    assert adc.adc_read(1) == 2222


def test_forked_child_leaves_the_claim_to_its_parent():
    dev = find_plain()
    owner = sim("log", dev="plain")["owner"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # libusb runs a thread; the child uses none
        pid = os.fork()
    if pid == 0:
        del dev  # the child's copy: its last reference goes here
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert sim("log", dev="plain")["owner"] == owner
    found = vorn.USBInterface.list_devices()
    assert "SIM-PLAIN" not in [d.serial() for d in found]  # still claimed by this process
    del found
    assert dev.serial() == "SIM-PLAIN"


def _run(*args):
    # The child inherits this process's preload environment and so sees the
    # same emulated bus; nothing here holds an interface open meanwhile.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return subprocess.run([sys.executable, *args], cwd=root, capture_output=True, text=True,
                          timeout=120)


def test_list_usb_example_lists_every_bridge():
    result = _run("examples/ex_list_usb.py")
    assert result.returncode == 0, result.stderr
    listed = {line.split()[1] for line in result.stdout.splitlines()}
    assert listed == MATCHING


def test_demo_runs_over_usb():
    result = _run("scripts/demo.py", "--usb", "SIM-PLAIN")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Talking to USB" in result.stdout
    assert result.stdout.rstrip().endswith("Done: every peripheral kind answered.")
