"""The virtual device's CAN controllers wired to one bus (vorn-sim --can-wired)."""
import struct

import pytest

from vorn_sim.model import CAN, DeviceModel, Status, decode_response, encode_request

NORMAL, LOOPBACK, LISTENONLY = 0, 1, 2


def call(model, idx, fn, payload=b""):
    retcode, data = decode_response(model.handle(encode_request(CAN, idx, fn, payload)))
    assert retcode == 0, f"CAN{idx} fn {fn} refused with {retcode}"
    return data


def set_mode(model, idx, mode):
    call(model, idx, 2, bytes([mode]))


def write(model, idx, id, data=b"", ext=0, fd=0, brs=0, rtr=0, length=None):
    n = len(data) if length is None else length
    call(model, idx, 4, struct.pack("<IBBBBB", id, ext, fd, brs, rtr, n) + (b"" if rtr else data))


def read(model, idx):
    """(id, ext, fd, brs, rtr, length, data) of the next frame, or None."""
    answer = call(model, idx, 5)
    if not answer:
        return None
    return struct.unpack_from("<IBBBBB", answer, 2) + (answer[11:],)


def tx_errors(model, idx):
    return call(model, idx, 3)[1]


@pytest.fixture
def wired():
    return DeviceModel(can_wired=True, counts={"CAN": 3})


FRAMES = {
    "classic": dict(id=0x123, data=b"\x01\x02\x03"),
    "extended": dict(id=0x18DAF110, data=b"\xaa" * 8, ext=1),
    "remote": dict(id=0x7DF, rtr=1, length=4),
    "fd_brs": dict(id=0x456, data=bytes(range(64)), fd=1, brs=1),
}


@pytest.mark.parametrize("frame", FRAMES.values(), ids=FRAMES.keys())
def test_frames_cross_to_the_other_controllers_only(wired, frame):
    write(wired, 0, **frame)
    expected = (frame["id"], frame.get("ext", 0), frame.get("fd", 0), frame.get("brs", 0),
                frame.get("rtr", 0), frame.get("length", len(frame.get("data", b""))),
                frame.get("data", b""))
    assert read(wired, 1) == read(wired, 2) == expected
    assert read(wired, 0) is None, "the sender hears itself only in LOOPBACK"
    assert tx_errors(wired, 0) == 0


# The receiving controllers' modes -> does CAN1 get the frame, CAN0's
# transmit error count afterwards (8 per frame nobody acknowledged).
RECEIVERS = [
    ("normal", NORMAL, True, 0),
    ("listen_only", LISTENONLY, True, 0),
    ("loopback_is_off_the_bus", LOOPBACK, False, 8),
]


@pytest.mark.parametrize("mode, received, errors", [r[1:] for r in RECEIVERS],
                         ids=[r[0] for r in RECEIVERS])
def test_receivers_by_mode(mode, received, errors):
    model = DeviceModel(can_wired=True)
    set_mode(model, 1, mode)
    write(model, 0, 0x100, b"\x01")
    assert (read(model, 1) is not None) == received
    assert tx_errors(model, 0) == errors


def test_unwired_controllers_do_not_hear_each_other():
    model = DeviceModel()
    write(model, 0, 0x100, b"\x01")
    assert read(model, 1) is None
    assert tx_errors(model, 0) == 8


def test_loopback_sender_keeps_its_frame_off_the_bus(wired):
    set_mode(wired, 0, LOOPBACK)
    write(wired, 0, 0x100, b"\x01")
    assert read(wired, 0)[0] == 0x100
    assert read(wired, 1) is None


def test_a_filtered_frame_is_still_acknowledged(wired):
    call(wired, 1, 0, struct.pack("<II", 0x200, 0x7FF))
    set_mode(wired, 2, LOOPBACK)
    write(wired, 0, 0x100, b"\x01")
    assert read(wired, 1) is None
    assert tx_errors(wired, 0) == 0


def test_injected_frames_reach_every_controller_on_the_bus(wired):
    set_mode(wired, 2, LOOPBACK)
    assert wired.can_inject(0, 0x321, b"\x05")
    assert read(wired, 0)[0] == read(wired, 1)[0] == 0x321
    assert read(wired, 2) is None


# Frames no controller can put on the wire: a DLC has no code for the length,
# or CAN FD has no remote frames.
UNSENDABLE = {
    "classic_9_bytes": dict(id=0x1, data=bytes(9)),
    "classic_64_bytes": dict(id=0x1, data=bytes(64)),
    "fd_13_bytes": dict(id=0x1, data=bytes(13), fd=1),
    "fd_63_bytes": dict(id=0x1, data=bytes(63), fd=1, brs=1),
    "remote_9": dict(id=0x1, rtr=1, length=9),
    "remote_fd": dict(id=0x1, rtr=1, length=8, fd=1),
}


@pytest.mark.parametrize("frame", UNSENDABLE.values(), ids=UNSENDABLE.keys())
@pytest.mark.parametrize("sender_mode", [NORMAL, LOOPBACK], ids=["normal", "loopback"])
def test_a_frame_no_controller_can_send_is_refused_and_goes_nowhere(wired, frame, sender_mode):
    set_mode(wired, 0, sender_mode)
    n = frame.get("length", len(frame.get("data", b"")))
    head = struct.pack("<IBBBBB", frame["id"], 0, frame.get("fd", 0), frame.get("brs", 0),
                       frame.get("rtr", 0), n)
    answer = wired.handle(encode_request(CAN, 0, 4, head + frame.get("data", b"")))
    assert decode_response(answer) == (Status.BAD_ARG, b"")
    assert read(wired, 0) is read(wired, 1) is None
    assert tx_errors(wired, 0) == 0
