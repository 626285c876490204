"""The bridge's CAN through python-can itself, against the virtual device."""
from __future__ import annotations

import gc
import os
import signal
import struct
import subprocess
import sys
import time

import can
import pytest

import vorn


@pytest.fixture
def bus(sim):
    with can.Bus(interface="vorn", channel=sim.port, loopback=True, fd=True) as b:
        yield b


def _same_frame(sent: can.Message, got: can.Message) -> bool:
    return sent.equals(got, timestamp_delta=None, check_channel=False, check_direction=False)


ROUND_TRIPS = {
    "classic": can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False),
    "classic_empty": can.Message(arbitration_id=0x7FF, data=[], is_extended_id=False),
    "extended": can.Message(arbitration_id=0x18DAF110, data=[0xAA] * 8, is_extended_id=True),
    "extended_low_id": can.Message(arbitration_id=0x10, data=[5], is_extended_id=True),
    "fd_brs": can.Message(arbitration_id=0x456, data=list(range(64)), is_fd=True,
                          bitrate_switch=True, is_extended_id=False),
    "fd_no_brs": can.Message(arbitration_id=0x1ABCDE, data=list(range(12)), is_fd=True,
                             is_extended_id=True),
    "remote": can.Message(arbitration_id=0x7DF, is_remote_frame=True, dlc=8,
                          is_extended_id=False),
    "remote_extended": can.Message(arbitration_id=0x18DB33F1, is_remote_frame=True, dlc=3,
                                   is_extended_id=True),
}


@pytest.mark.parametrize("msg", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_frames_come_back_in_loopback(bus, msg):
    before = time.time()
    bus.send(msg)
    got = bus.recv(timeout=2.0)
    assert got is not None
    assert _same_frame(msg, got), f"sent {msg}, got {got}"
    assert got.is_rx
    assert before <= got.timestamp <= time.time()


def test_recv_times_out_with_none(bus):
    start = time.monotonic()
    assert bus.recv(timeout=0.2) is None
    assert 0.2 <= time.monotonic() - start < 1.5
    assert bus.recv(timeout=0) is None


def test_single_filter_goes_to_the_controller_and_software(bus, sim):
    sim.clear()
    bus.set_filters([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}])
    # can_set_filter: periph_id 1, fn 0, id and mask as 32-bit little-endian.
    assert sim.requests()[-1] == bytes.fromhex("0100 0000 0000 0800 20010000 f0070000")
    for arbitration_id in (0x123, 0x223, 0x12F):
        bus.send(can.Message(arbitration_id=arbitration_id, data=[1], is_extended_id=False))
    got = [bus.recv(timeout=0.5) for _ in range(3)]
    assert [m.arbitration_id for m in got if m is not None] == [0x123, 0x12F]


def test_several_filters_are_applied_in_software(bus, sim):
    sim.clear()
    bus.set_filters([
        {"can_id": 0x100, "can_mask": 0x7FF, "extended": False},
        {"can_id": 0x1ABCDE, "can_mask": 0x1FFFFFFF, "extended": True},
    ])
    # The controller is opened to all traffic (id 0, mask 0).
    assert sim.requests()[-1] == bytes.fromhex("0100 0000 0000 0800 00000000 00000000")
    sent = [
        can.Message(arbitration_id=0x100, data=[1], is_extended_id=False),
        can.Message(arbitration_id=0x101, data=[2], is_extended_id=False),
        can.Message(arbitration_id=0x1ABCDE, data=[3], is_extended_id=True),
        can.Message(arbitration_id=0x100, data=[4], is_extended_id=True),
    ]
    for msg in sent:
        bus.send(msg)
    got = []
    while (msg := bus.recv(timeout=0.3)) is not None:
        got.append(bytes(msg.data))
    assert got == [b"\x01", b"\x03"]


def test_configuration_reaches_the_device(sim):
    sim.clear()
    with can.Bus(interface="vorn", channel=sim.port, bitrate=250000, data_bitrate=2000000,
                 fd=True, listen_only=True, can_index=1) as b:
        assert b.protocol == can.CanProtocol.CAN_FD
    frames = sim.requests()
    # Skip the two size queries of the open; then rate, mode and filter on instance 1.
    assert bytes.fromhex("0100 0100 0100 0800 90d00300 80841e00") in frames
    assert bytes.fromhex("0100 0100 0200 0100 02") in frames


def test_device_errors_become_python_can_errors(bus, sim):
    sim.fault("status", code=-8, periph_id=1, periph_fn=4)
    with pytest.raises(can.CanOperationError, match="bad response -8") as info:
        bus.send(can.Message(arbitration_id=0x1, data=[1], is_extended_id=False))
    assert isinstance(info.value.__cause__, RuntimeError)


def test_open_errors_become_initialization_errors(tmp_path):
    with pytest.raises(can.CanInitializationError, match="couldn't open COM port"):
        can.Bus(interface="vorn", channel=str(tmp_path / "no-such-port"))


def test_shutdown_releases_the_port(sim):
    bus = can.Bus(interface="vorn", channel=sim.port)
    bus.shutdown()
    with pytest.raises(can.CanOperationError):
        bus.send(can.Message(arbitration_id=1, data=[], is_extended_id=False))
    # The port is opened exclusively: a new bus can only open it once the old one let go.
    can.Bus(interface="vorn", channel=sim.port).shutdown()


def test_can_logger_records_the_simulated_bus(sim_factory, tmp_path):
    sim = sim_factory(can_traffic=0.02)
    log = tmp_path / "traffic.asc"
    proc = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-i", "vorn", "-c", sim.port,
         "--bitrate", "500000", "-f", str(log)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.2)
            if log.exists() and log.stat().st_size > 400:
                break
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        output, _ = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, output
    frames = list(can.LogReader(str(log)))
    assert len(frames) >= 3, output
    assert all(f.arbitration_id >= 0 for f in frames)
    assert os.path.getsize(log) > 0


# -- what the bus refuses: nothing reaches the device

def _can_writes(sim):
    """The can_write requests (periph_id 1, fn 4) the device received."""
    return [f for f in sim.requests() if f[:2] == b"\x01\x00" and f[4:6] == b"\x04\x00"]


REFUSED_FRAMES = [
    ("error_frame", True, can.Message(is_error_frame=True), "error frames"),
    ("fd_frame_on_classic_bus", False,
     can.Message(arbitration_id=0x10, data=[1] * 12, is_fd=True), "not opened for CAN FD"),
    ("brs_frame_on_classic_bus", False,
     can.Message(arbitration_id=0x10, data=[1], is_fd=True, bitrate_switch=True),
     "not opened for CAN FD"),
    # What python-can's own message checks refuse (built here without them).
    ("classic_9_bytes", False, can.Message(arbitration_id=0x1, data=range(9)),
     "a classic CAN frame carries 0-8 bytes, not 9"),
    ("classic_64_bytes_on_fd_bus", True, can.Message(arbitration_id=0x1, data=[0] * 64),
     "a classic CAN frame carries 0-8 bytes, not 64"),
    ("remote_9", False, can.Message(arbitration_id=0x1, is_remote_frame=True, dlc=9),
     "a classic CAN frame carries 0-8 bytes, not 9"),
    ("fd_13_bytes", True, can.Message(arbitration_id=0x1, data=[0] * 13, is_fd=True),
     "a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 bytes, not 13"),
    ("fd_65_bytes", True, can.Message(arbitration_id=0x1, data=[0] * 65, is_fd=True),
     "not 65"),
    ("remote_fd", True, can.Message(arbitration_id=0x1, is_remote_frame=True, dlc=8, is_fd=True),
     "CAN FD has no remote frames"),
    ("brs_without_fd_on_fd_bus", True,
     can.Message(arbitration_id=0x1, data=[1], bitrate_switch=True),
     "bitrate_switch is for CAN FD frames only"),
]


@pytest.mark.parametrize("fd, msg, message", [r[1:] for r in REFUSED_FRAMES],
                         ids=[r[0] for r in REFUSED_FRAMES])
def test_refused_frames_send_nothing(sim, fd, msg, message):
    with can.Bus(interface="vorn", channel=sim.port, loopback=True, fd=fd) as b:
        sim.clear()
        with pytest.raises(can.CanOperationError, match=message):
            b.send(msg)
        assert _can_writes(sim) == []
        assert b.recv(timeout=0.1) is None


def _can_reads(sim):
    return [f for f in sim.requests() if f[:2] == b"\x01\x00" and f[4:6] == b"\x05\x00"]


@pytest.mark.parametrize("keep", [False, True], ids=["fresh", "receive_queued"])
def test_a_bus_starts_with_an_empty_queue_unless_asked(sim, keep):
    # An earlier program's frame, held by the controller before the bus opened.
    sim.can_inject(0, 0x42, b"\x01")
    with can.Bus(interface="vorn", channel=sim.port, receive_queued=keep) as b:
        sim.can_inject(0, 0x43, b"\x02")
        got = [b.recv(timeout=1.0), b.recv(timeout=0.1)]
    ids = [m.arbitration_id for m in got if m is not None]
    assert ids == ([0x42, 0x43] if keep else [0x43])


def test_the_drain_is_bounded_by_what_a_bridge_holds(sim):
    # A controller that never runs dry (every can_read answers a frame): the
    # bus still opens, after as many reads as a bridge's FIFO could hold.
    from vorn_bridge.canframes import DRAIN_LIMIT

    frame = struct.pack("<HIBBBBB", 0, 0x123, 0, 0, 0, 0, 1) + b"\x07"
    sim.fault("raw", data=struct.pack("<hH", 0, len(frame)) + frame, count=0,
              periph_id=1, periph_fn=5)
    sim.clear()
    with can.Bus(interface="vorn", channel=sim.port) as b:
        assert len(_can_reads(sim)) == DRAIN_LIMIT
        assert b.recv(timeout=1.0).arbitration_id == 0x123
    sim.fault_clear()


BAD_RATES = [
    dict(bitrate=0), dict(bitrate=-500000), dict(bitrate=250000.0),
    dict(bitrate=True), dict(bitrate=2**31), dict(data_bitrate=0), dict(data_bitrate=-1),
    dict(data_bitrate=2e6),
]


@pytest.mark.parametrize("rates", BAD_RATES, ids=[repr(r) for r in BAD_RATES])
def test_bad_bit_rates_are_refused_before_anything_is_sent(sim, rates):
    with pytest.raises(can.CanInitializationError, match="must be a positive integer"):
        can.Bus(interface="vorn", channel=sim.port, fd=True, **rates)
    assert sim.requests() == []


# Set-ups that fail after the port was opened: each must close it again, so
# that a retry in the except block opens it.
FAILED_SETUPS = [
    ("controller_the_bridge_lacks", {}, dict(can_index=5), "bad response -4"),
    ("rate_refused", dict(kind="status", code=-8, periph_id=1, periph_fn=1), {}, "bad response -8"),
    ("filter_refused", dict(kind="status", code=-8, periph_id=1, periph_fn=0),
     dict(can_filters=[{"can_id": 0x100, "can_mask": 0x7FF}]), "bad response -8"),
]


@pytest.mark.parametrize("fault, options, message", [r[1:] for r in FAILED_SETUPS],
                         ids=[r[0] for r in FAILED_SETUPS])
def test_failed_set_up_releases_the_port(sim, fault, options, message):
    if fault:
        sim.fault(fault.pop("kind"), **fault)
    try:
        can.Bus(interface="vorn", channel=sim.port, **options)
    except can.CanInitializationError as exc:
        assert str(exc) == message and isinstance(exc.__cause__, RuntimeError)
        with can.Bus(interface="vorn", channel=sim.port) as retry:
            assert retry.device.serial() == "VORN-SIM-0001"
    else:
        pytest.fail("the set-up did not fail")


# -- several buses on one bridge

@pytest.fixture
def wired(sim_factory):
    return sim_factory(can_wired=True)


def _frame(arbitration_id, data=(1,)):
    return can.Message(arbitration_id=arbitration_id, data=list(data), is_extended_id=False)


def test_two_controllers_share_one_connection(wired):
    with can.Bus(interface="vorn", channel=wired.port) as can0, \
            can.Bus(interface="vorn", channel=f"{wired.port}#1") as can1:
        assert can0.device is can1.device
        assert (can0.channel_info, can1.channel_info) == (f"vorn {wired.port} CAN0",
                                                          f"vorn {wired.port} CAN1")
        can0.send(_frame(0x100))
        can1.send(_frame(0x101))
        assert can1.recv(timeout=1).arbitration_id == 0x100
        assert can0.recv(timeout=1).arbitration_id == 0x101
        assert wired.state()["can"][0]["tx_err"] == 0, "CAN1 acknowledged CAN0's frame"
    # The last bus closed the port.
    vorn.UARTInterface.get_device(wired.port, 115200)


def test_a_bus_shut_down_while_another_keeps_receiving(wired):
    with can.Bus(interface="vorn", channel=wired.port, can_index=0) as sender, \
            can.Bus(interface="vorn", channel=wired.port, can_index=1) as keeper:
        leaver = can.Bus(interface="vorn", channel=wired.port, can_index=1)
        for n in range(4):
            sender.send(_frame(0x200 + n))
        # The leaver reads the first frame from the controller, for both.
        assert leaver.recv(timeout=1).arbitration_id == 0x200
        wired.clear()
        leaver.shutdown()
        assert wired.requests() == [], "shutting one bus down told the device nothing"
        sender.send(_frame(0x204))
        got = [keeper.recv(timeout=1) for _ in range(5)]
        assert [m.arbitration_id for m in got if m] == [0x200, 0x201, 0x202, 0x203, 0x204]
        with pytest.raises(can.CanOperationError, match="shut down"):
            leaver.device


def test_a_sent_frame_reaches_the_other_buses_of_its_controller(wired):
    with can.Bus(interface="vorn", channel=wired.port, receive_own_messages=True) as own, \
            can.Bus(interface="vorn", channel=wired.port) as quiet, \
            can.Bus(interface="vorn", channel=wired.port) as other:
        own.send(_frame(0x300))
        quiet.send(_frame(0x301))
        mine = own.recv(timeout=1)
        assert (mine.arbitration_id, mine.is_rx) == (0x300, False)
        assert [m.arbitration_id for m in iter(lambda: other.recv(timeout=0.2), None)] == [0x300, 0x301]
        assert [(m.arbitration_id, m.is_rx) for m in iter(lambda: quiet.recv(timeout=0.2), None)] \
            == [(0x300, True)]


def test_a_shared_controller_passes_every_frame(wired):
    """One bus's single filter may not narrow the controller for the others."""
    with can.Bus(interface="vorn", channel=wired.port) as sender, \
            can.Bus(interface="vorn", channel=f"{wired.port}#1",
                    can_filters=[{"can_id": 0x100, "can_mask": 0x7FF}]) as narrow, \
            can.Bus(interface="vorn", channel=f"{wired.port}#1") as wide:
        assert wired.state()["can"][1]["filter"] == [0, 0]
        for arbitration_id in (0x100, 0x200):
            sender.send(_frame(arbitration_id))
        assert [m.arbitration_id for m in iter(lambda: wide.recv(timeout=0.2), None)] == [0x100, 0x200]
        assert [m.arbitration_id for m in iter(lambda: narrow.recv(timeout=0.2), None)] == [0x100]


CONFLICTS = [
    ("other_bitrate", dict(bitrate=250000), "already open"),
    ("other_mode", dict(loopback=False), "already open"),
    ("other_baud", dict(baud=9600), "already open at 115200 baud"),
    ("index_twice", dict(channel_suffix="#1", can_index=0), "names CAN1"),
]


@pytest.mark.parametrize("options, message", [r[1:] for r in CONFLICTS],
                         ids=[r[0] for r in CONFLICTS])
def test_a_second_bus_must_agree_with_the_first(sim, options, message):
    with can.Bus(interface="vorn", channel=sim.port, loopback=True) as first:
        options = {"loopback": True, **options}
        channel = sim.port + options.pop("channel_suffix", "")
        with pytest.raises(can.CanInitializationError, match=message):
            can.Bus(interface="vorn", channel=channel, **options)
        first.send(_frame(0x400))
        assert first.recv(timeout=1).arbitration_id == 0x400


def test_can_and_gpio_of_one_bridge_in_one_program(sim):
    with can.Bus(interface="vorn", channel=sim.port, loopback=True) as b:
        gpio = b.device
        gpio.gpio_set_mode(2, vorn.GPIODir.OUTPUT, vorn.GPIOPull.NONE, False)
        for level in (True, False, True):
            gpio.gpio_write(2, level)
            b.send(_frame(0x500 + level))
            assert gpio.gpio_read(2) == level
            assert b.recv(timeout=1).arbitration_id == 0x500 + level
    assert sim.state()["gpio"][2]["latch"] is True


def test_a_bus_dropped_without_shutdown_releases_the_port(sim):
    can.Bus(interface="vorn", channel=sim.port)     # python-can shuts it down when collected
    gc.collect()
    vorn.UARTInterface.get_device(sim.port, 115200)


# The bridge's can_state answer (state byte, tx_err, rx_err) and python-can's
# name for it. The virtual bridge's state byte: 0 error active, 1 warning,
# 2 error passive, 3 bus off; the counts tell error passive where it says less.
BUS_STATES = [
    ((0, 0, 0), can.BusState.ACTIVE),
    ((1, 96, 0), can.BusState.ACTIVE),         # error warning: still error active
    ((0, 127, 127), can.BusState.ACTIVE),
    ((0, 128, 0), can.BusState.PASSIVE),
    ((0, 0, 128), can.BusState.PASSIVE),
    ((2, 0, 0), can.BusState.PASSIVE),
    ((3, 255, 0), can.BusState.ERROR),         # bus off
    ((3, 0, 0), can.BusState.ERROR),
]


@pytest.mark.parametrize("answer, state", BUS_STATES, ids=[str(a) for a, _ in BUS_STATES])
def test_state_is_the_controllers_error_state(bus, sim, answer, state):
    sim.fault("status", code=0, payload=list(answer), periph_id=1, periph_fn=3)
    assert bus.state is state


def test_a_frame_nobody_acknowledges_makes_the_bus_error_passive(sim):
    # Alone on the bus in NORMAL mode: each frame raises tx_err by 8.
    with can.Bus(interface="vorn", channel=sim.port) as bus:
        assert bus.state is can.BusState.ACTIVE
        for _ in range(16):
            bus.send(can.Message(arbitration_id=0x10, data=[1], is_extended_id=False))
        assert sim.state()["can"][0]["tx_err"] == 128
        assert bus.state is can.BusState.PASSIVE


def test_state_failures_are_python_can_errors(bus, sim):
    sim.fault("status", code=-4, periph_id=1, periph_fn=3)
    with pytest.raises(can.CanOperationError, match="bad response -4") as info:
        bus.state
    assert isinstance(info.value.__cause__, RuntimeError)
    with pytest.raises(NotImplementedError):
        bus.state = can.BusState.PASSIVE
    bus.shutdown()
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.state
