"""A misbehaving USB device, through the real module, real libusb and the
emulated devices: each fault gives its documented error within its deadline,
with the libusb error as the RuntimeError's __cause__, and the next calls get
their own answers. (Bad statuses, short and extra bytes, silence and late
answers are covered in tests/cpp/test_usb.cpp, with time-outs shortened; the
time-out at the real 3 s is in test_usb.py.)

Runs only under tests/usb/with_sim.py (`make test-faults-usb`). The simulator
must outlive this process (a host under umockdev's preload aborts when the
emulated device goes away), so a device that is gone is emulated by transfers
that fail the way they fail for an unplugged device (ENODEV) or a broken bus
(EPROTO)."""
import errno
import gc
import os
import time

import pytest

from test_usb import find_plain, sim  # the simulator's control socket

vorn = pytest.importorskip("vorn")

CONTROL = os.environ.get("VORN_USB_SIM")
pytestmark = pytest.mark.usb

# SIM-PLAIN is the first emulated device: bus 1, address 2.
PLAIN = "usb:001:002"


def open_plain(**model):
    """SIM-PLAIN from a fresh discovery, with its model's limits changed by `model`."""
    gc.collect()  # a Device left from an earlier test would still hold its interface
    sim("restore")
    if model:
        sim("model", dev="plain", **dict(dict(serial="SIM-PLAIN", req_max=512, resp_max=128), **model))
    return find_plain()


@pytest.fixture
def plain():
    return open_plain()


def expect_own_answers(dev):
    """The calls after a fault: each gets its own answer, none a stale one."""
    assert dev.num_inst(vorn.InstID.CAN) == 2
    assert dev.req_max_size() == 512
    assert dev.serial() == "SIM-PLAIN"
    assert dev.echo("next") == "next"


def expect_cause(err, os_errno, libusb_name):
    cause = err.value.__cause__
    assert isinstance(cause, OSError), repr(cause)
    assert (cause.errno, cause.filename) == (os_errno, PLAIN)
    assert cause.strerror.startswith(libusb_name + ": "), cause.strerror


# (name, fault fields, error, errno of the cause, libusb error).
# SIM-PLAIN's IN transfers ask for 132 bytes (resp_max_size 128 + 4).
FAULTS = [
    ("device_gone", {"kind": "in_error", "errno": "ENODEV"}, "USB transfer response failed",
     errno.ENODEV, "LIBUSB_ERROR_NO_DEVICE"),
    ("bus_error", {"kind": "in_error", "errno": "EPROTO"}, "USB transfer response failed",
     errno.EIO, "LIBUSB_ERROR_IO"),
    ("stalled_in", {"kind": "in_error", "errno": "EPIPE"}, "USB transfer response failed",
     errno.EPIPE, "LIBUSB_ERROR_PIPE"),
    # A frame longer than the transfer asked for overflows it.
    ("longer_than_the_transfer", {"kind": "raw", "data": "00008000" + "ab" * 140},
     "USB transfer response failed", errno.EOVERFLOW, "LIBUSB_ERROR_OVERFLOW"),
    # The device took the request, then its OUT transfer failed; it answers anyway.
    ("out_failed_after_taking_the_frame", {"kind": "out_error", "errno": "EPROTO"},
     "USB transfer request failed", errno.EIO, "LIBUSB_ERROR_IO"),
]


@pytest.mark.parametrize("fields, error, os_errno, libusb_name", [c[1:] for c in FAULTS],
                         ids=[c[0] for c in FAULTS])
def test_fault_then_the_next_calls_work(plain, fields, error, os_errno, libusb_name):
    sim("fault", dev="plain", **fields)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        plain.serial()
    assert time.monotonic() - start < 1.0  # none of these waits for a time-out
    assert str(err.value) == error
    expect_cause(err, os_errno, libusb_name)
    expect_own_answers(plain)


def test_garbage_is_refused_without_an_os_cause(plain):
    sim("fault", dev="plain", kind="raw", data="1337deadbeef")
    with pytest.raises(RuntimeError, match="^wrong USB transfer response length$") as err:
        plain.serial()
    assert err.value.__cause__ is None
    expect_own_answers(plain)


@pytest.mark.parametrize("sizes", [[4], [7], [2, 5]], ids=["at_the_header", "mid_payload", "three_pieces"])
def test_answer_split_over_transfers_leaves_no_stale_data(plain, sizes):
    # serial()'s answer, "SIM-PLAIN" behind its header, cut into IN transfers.
    sim("fault", dev="plain", kind="split", sizes=sizes, gap=0)
    with pytest.raises(RuntimeError, match="^wrong USB transfer response length$"):
        plain.serial()
    expect_own_answers(plain)


def test_full_size_answer_ended_by_a_zero_length_packet():
    # 188 + 4 bytes fill three 64-byte packets: the device ends them with a ZLP.
    dev = open_plain(resp_max=188)
    sim("fault", dev="plain", kind="zlp")
    data = [n % 256 for n in range(188)]
    assert dev.custom(data) == data
    assert dev.serial() == "SIM-PLAIN"
    assert dev.resp_max_size() == 188


def test_device_gone_for_several_calls_then_back(plain):
    sim("fault", dev="plain", kind="in_error", errno="ENODEV", count=3)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^USB transfer response failed$"):
            plain.echo("anyone?")
    assert plain.echo("back") == "back"
