"""A misbehaving USB device, through the real module, real libusb and the
emulated devices: each fault gives its documented error within its deadline,
and the next call is answered correctly. (Bad statuses, short and extra
bytes, silence and late answers are covered in tests/cpp/test_usb.cpp.)

Runs only under tests/usb/with_sim.py (`make test-faults-usb`). The simulator
must outlive this process (a host under umockdev's preload aborts when the
emulated device goes away), so a device that is gone is emulated by transfers
that fail the way they fail for an unplugged device (ENODEV) or a broken bus
(EPROTO)."""
import gc
import os
import time

import pytest

from test_usb import sim  # the simulator's control socket

vorn = pytest.importorskip("vorn")

CONTROL = os.environ.get("VORN_USB_SIM")
pytestmark = pytest.mark.usb


@pytest.fixture
def plain():
    gc.collect()  # a Device left from an earlier test would still hold its interface
    sim("restore")
    return next(d for d in vorn.USBInterface.list_devices() if d.serial() == "SIM-PLAIN")


# (name, fault fields, error, seconds allowed). SIM-PLAIN's IN transfers ask
# for 132 bytes (resp_max_size 128 + 4).
FAULTS = [
    ("device_gone", {"kind": "error", "errno": "ENODEV"}, "USB transfer response failed", 1.0),
    ("bus_error", {"kind": "error", "errno": "EPROTO"}, "USB transfer response failed", 1.0),
    ("garbage", {"kind": "raw", "hex": "1337deadbeef"}, "wrong USB transfer response length", 1.0),
    # A frame longer than the transfer asked for overflows it.
    ("longer_than_the_transfer", {"kind": "raw", "hex": "00008000" + "ab" * 140},
     "USB transfer response failed", 1.0),
    ("silence", {"kind": "drop"}, "USB transfer response failed", 3.5),
]


@pytest.mark.parametrize("fields, error, seconds", [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_fault_then_the_next_call_works(plain, fields, error, seconds):
    sim("fault", dev="plain", **fields)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^%s$" % error):
        plain.echo("hello")
    assert time.monotonic() - start < seconds
    assert plain.echo("next") == "next"
    assert plain.serial() == "SIM-PLAIN"


def test_device_gone_for_several_calls_then_back(plain):
    sim("fault", dev="plain", kind="error", errno="ENODEV", count=3)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^USB transfer response failed$"):
            plain.echo("anyone?")
    assert plain.echo("back") == "back"
