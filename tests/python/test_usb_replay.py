"""A session recorded over USB (real libusb, emulated devices) replays on the
pty: the frames are the same, so the program sees the same results.

Runs only under tests/usb/with_sim.py (`make test-usb`)."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("vorn")

from test_usb import restored, sim  # noqa: E402,F401  (autouse fixture)
from vorn_sim.testing import SimProcess  # noqa: E402

pytestmark = pytest.mark.usb

# On USB the bridge is picked by its serial, on the pty it is asked for it:
# the same exchanges either way.
PROGRAM = """
import sys
import vorn
if sys.argv[1] == "usb":
    dev = next(d for d in vorn.USBInterface.list_devices() if d.serial() == "SIM-PLAIN")
else:
    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    dev.serial()
for call in [lambda: dev.can_set_mode(vorn.CANMode.LOOPBACK),
             lambda: dev.can_write(vorn.CANMessage(0x321, [5, 6])),
             lambda: dev.can_read(),
             lambda: dev.i2c_read(0x51, 2),
             lambda: dev.spi_transceive(list(range(130)))]:
    try:
        print(repr(call()))
    except RuntimeError as e:
        print("error:", e)
"""


def run(where, env=None):
    child = {k: v for k, v in os.environ.items() if not k.startswith("VORN_R")}
    if where != "usb":
        # umockdev's preload refuses the terminal ioctls of a real pty.
        for name in ("LD_PRELOAD", "UMOCKDEV_DIR"):
            child.pop(name, None)
    child.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PROGRAM, where], capture_output=True, text=True,
                          env=child, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def record(path):
    """The program's output over USB, recorded to `path`, and the device name
    of SIM-PLAIN in the recording."""
    recorded = run("usb", {"VORN_RECORD": str(path)})
    with open(path) as f:
        lines = [json.loads(line) for line in f]
    plain = {line["device"] for line in lines
             if line["request"]["periph_fn"] == 0 and line["request"]["periph_id"] == 0
             and bytes.fromhex(line.get("response", {}).get("payload", "")) == b"SIM-PLAIN"}
    assert len(plain) == 1
    device = plain.pop()
    assert device.startswith("usb ")
    return recorded, device


def test_a_usb_recording_replays_on_the_pty(tmp_path):
    path = tmp_path / "usb.jsonl"
    recorded, device = record(path)
    assert "error: bad response -9" in recorded               # no target at 0x51
    assert "error: unexpected payload length" not in recorded
    with SimProcess(replay=str(path), device=device) as pty:
        assert run(pty.port) == recorded
        progress = pty.replay_progress()
    assert progress["difference"] is None and progress["served"] == progress["total"]


def test_a_wrong_length_replays_as_a_failure_at_once(tmp_path):
    # The I2C read's answer comes with 3 bytes too many.
    sim("fault", dev="plain", kind="wrong_length", extra=[0, 0, 0], periph_id=2)
    path = tmp_path / "usb.jsonl"
    recorded, device = record(path)
    assert "error: wrong USB transfer response length" in recorded
    # Served over USB, the same bytes give the same failure.
    sim("replay", dev="plain", session=str(path), device=device)
    assert run("usb") == recorded
    # A serial port has no transfer length: the host refuses the answer at
    # once rather than waiting out its deadline.
    with SimProcess(replay=str(path), device=device) as pty:
        assert run(pty.port) == recorded.replace("error: wrong USB transfer response length",
                                                 "error: bad response 0")
        progress = pty.replay_progress()
    assert progress["difference"] is None and progress["served"] == progress["total"]
