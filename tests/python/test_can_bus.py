"""The bridge's CAN through python-can itself, against the virtual device."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import can
import pytest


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


def test_device_errors_become_python_can_errors(bus):
    too_long = can.Message(arbitration_id=0x1, data=[0] * 65, is_fd=True, check=False)
    with pytest.raises(can.CanOperationError, match="data too long") as info:
        bus.send(too_long)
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
