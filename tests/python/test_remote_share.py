"""Several clients on one served bridge (vorn-serve against the virtual
bridge): each that reads a CAN controller, a LIN bus or a UART port receives
all it receives from its first read on, and the frames the others send; a
slow reader loses only its own oldest frames; filters are each client's own."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

vorn = pytest.importorskip("vorn")
can = pytest.importorskip("can")
from share_reader import read_frames  # noqa: E402
from vorn_serve.testing import ServeProcess  # noqa: E402

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "share_reader.py")
ID = 0x123


@pytest.fixture
def server(sim):
    with ServeProcess(port=sim.port) as server:
        yield server


def connect(server):
    return vorn.UARTInterface.get_device(server.url, 115200)


def numbered(n):
    return struct.pack("<I", n).hex() + "56"


def inject(sim, count, start=0, pause=0.001):
    """Frames from another node on CAN 0's bus, numbered, at about 1,000 a second."""
    for n in range(start, start + count):
        sim.can_inject(0, ID, bytes.fromhex(numbered(n)))
        time.sleep(pause)


def expected(count, start=0):
    return [[ID, numbered(n)] for n in range(start, start + count)]


class ThreadReader:
    def __init__(self, server, count):
        self.dev = connect(server)
        self.dev.can_read(0)                  # from here on it receives
        self.frames = None
        self.thread = threading.Thread(target=self._run, args=(count,))
        self.thread.start()

    def _run(self, count):
        self.frames = read_frames(self.dev, count)

    def result(self):
        self.thread.join(60)
        return self.frames


class ProcessReader:
    def __init__(self, server, count):
        self.proc = subprocess.Popen([sys.executable, READER, server.url, str(count)], stdout=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline() == "ready\n"

    def result(self):
        out, _ = self.proc.communicate(timeout=60)
        return json.loads(out)


class LoggerReader:
    """python-can's can.logger on the served bridge, printing what it receives."""
    LINE = re.compile(r"ID:\s+([0-9a-f]+)\s.*DL:\s+\d+\s+((?:[0-9a-f]{2} )*)")

    def __init__(self, server, count):
        self.proc = subprocess.Popen([sys.executable, "-u", "-m", "can.logger", "-i", "vorn", "-c", server.url],
                                     stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("Connected"):
                break
        self.count = count

    def result(self):
        frames = []
        for line in self.proc.stdout:
            m = self.LINE.search(line)
            if m:
                frames.append([int(m[1], 16), m[2].replace(" ", "")])
            if len(frames) == self.count:
                break
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=30)
        return frames


@pytest.mark.parametrize("kinds", [
    ["thread", "thread"],
    ["process", "process", "thread", "logger"],
], ids=["2-threads", "4-processes-and-threads-with-can.logger"])
def test_every_reader_receives_every_frame_in_order(sim, server, kinds):
    count = 400
    make = {"thread": lambda: ThreadReader(server, count), "process": lambda: ProcessReader(server, count),
            "logger": lambda: LoggerReader(server, count)}
    readers = [make[k]() for k in kinds]
    inject(sim, count)
    for kind, reader in zip(kinds, readers):
        assert reader.result() == expected(count), kind
    assert sim.state()["can"][0]["overruns"] == 0


def test_the_server_drains_the_bridge_while_no_reader_reads(sim, server):
    first, second = connect(server), connect(server)
    first.can_read(), second.can_read()
    inject(sim, 500)                        # 8 times the bridge's FIFO, while nobody reads
    assert sim.state()["can"][0]["overruns"] == 0
    assert read_frames(first, 500) == read_frames(second, 500) == expected(500)


def test_a_frame_one_client_sends_reaches_the_other_readers_only(sim, server):
    sender, other, writer_only = connect(server), connect(server), connect(server)
    assert sender.can_read() is None and other.can_read() is None
    writer_only.can_write(vorn.CANMessage(0x10, [1]))
    sender.can_write(vorn.CANMessage(0x11, [2]))
    got = lambda dev: [(m.id, list(m.data)) for m in iter(dev.can_read, None)]  # noqa: E731
    assert got(other) == [(0x10, [1]), (0x11, [2])]
    assert got(sender) == [(0x10, [1])]
    # In loopback the controller hands the frame back itself, to every reader once.
    sender.can_set_mode(vorn.CANMode.LOOPBACK)
    sender.can_write(vorn.CANMessage(0x12, [3]))
    assert got(other) == [(0x12, [3])] and got(sender) == [(0x12, [3])]


def test_a_reader_that_stops_loses_only_its_own_oldest_frames(sim, server):
    count = 6000
    fast, slow = connect(server), connect(server)
    fast.can_read(), slow.can_read()
    feeder = threading.Thread(target=inject, args=(sim, count), kwargs={"pause": 0.0005})
    feeder.start()
    fast_frames = read_frames(fast, count, timeout=60)        # the slow one reads nothing meanwhile
    feeder.join()
    slow_frames = read_frames(slow, count, timeout=5)
    assert fast_frames == expected(count)
    assert sim.state()["can"][0]["overruns"] == 0
    lost = count - len(slow_frames)
    assert lost > 0 and slow_frames == expected(len(slow_frames), start=lost)
    del slow
    time.sleep(0.5)
    lines = [line for line in server.log().splitlines() if "fell behind on CAN 0" in line]
    assert lines and all(line.startswith("vorn-serve: 127.0.0.1:") for line in lines)
    assert lines[-1].endswith("(%d in all)" % lost)


def test_each_client_filters_only_what_it_receives(sim, server):
    narrow, wide = connect(server), connect(server)
    narrow.can_set_filter(0x100, 0x7F0)
    assert sim.state()["can"][0]["filter"] == [0x100, 0x7F0]       # alone: on the device
    narrow.can_read(), wide.can_read()
    assert sim.state()["can"][0]["filter"] == [0, 0]               # shared: open
    for can_id in (0x105, 0x205, 0x10A, 0x300):
        sim.can_inject(0, can_id, b"\x01")
    ids = lambda dev: [m.id for m in iter(dev.can_read, None)]  # noqa: E731
    assert ids(narrow) == [0x105, 0x10A]
    assert ids(wide) == [0x105, 0x205, 0x10A, 0x300]
    wide.can_set_filter(0x300, 0x7FF)
    assert sim.state()["can"][0]["filter"] == [0, 0]
    for can_id in (0x105, 0x300):
        sim.can_inject(0, can_id, b"\x02")
    assert ids(narrow) == [0x105] and ids(wide) == [0x300]
    # The wide one leaves: the narrow one's filter goes back to the device.
    del wide
    deadline = time.monotonic() + 5
    while sim.state()["can"][0]["filter"] != [0x100, 0x7F0]:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_lin_frames_reach_every_reader(sim, server):
    first, second = connect(server), connect(server)
    assert first.lin_read(0x21) is None and second.lin_read(0x21) is None     # nobody answers 0x21 yet
    first.lin_set_mode(vorn.LINMode.RESPONDER)
    first.lin_write(vorn.LINMessage(0x21, [1, 2, 3, 4]))       # the responder's answer to 0x21
    first.lin_set_mode(vorn.LINMode.COMMANDER)
    assert second.lin_read(0x21).data == [1, 2, 3, 4]           # a frame on the bus
    sim.clear()
    got = first.lin_read(0x21)                                   # the same frame, not a second one
    assert (got.id, got.data) == (0x21, [1, 2, 3, 4]) and sim.requests() == []
    second.lin_write(vorn.LINMessage(0x30, [9], vorn.LINChecksum.ENHANCED))
    got = first.lin_read(0x21)
    assert (got.id, got.data, got.type) == (0x30, [9], vorn.LINChecksum.ENHANCED)
    assert second.lin_read(0x21).data == [1, 2, 3, 4]           # a new frame: its own was not handed back
    assert first.lin_read(0x21).data == [1, 2, 3, 4]            # and that one reached the other


def test_uart_bytes_reach_every_reader(sim, server):
    first, second = connect(server), connect(server)
    assert first.uart_read(10) == [] and second.uart_read(10) == []
    sim.uart_inject(0, b"hello world")
    first.uart_write(list(b"!"))                              # the port's TX is wired to its RX
    assert bytes(first.uart_read(5)) + bytes(first.uart_read(100)) == b"hello world!"
    assert bytes(second.uart_read(100)) == b"hello world!"
    assert first.uart_read(10) == [] and second.uart_read(10) == []


def test_a_lone_client_reads_the_bridge_as_before(sim, server):
    # Another client that never touches CAN changes nothing for it.
    alone, bystander = connect(server), connect(server)
    assert bystander.echo("x") == "x"
    sim.can_inject(0, 0x55, b"\x01")
    sim.clear()
    frame = alone.can_read()
    assert frame.id == 0x55 and alone.can_read() is None
    assert sim.requests() == [struct.pack("<4H", 1, 0, 5, 0)] * 2       # its own reads, nothing else
    with pytest.raises(RuntimeError, match="^bad response"):
        alone.can_read(5)                                     # no such controller: the bridge's refusal


@pytest.mark.parametrize("request_frame", [
    struct.pack("<4H", 1, 0, 5, 1) + b"x",                 # can_read with a payload
    struct.pack("<4H", 1, 0, 0, 7) + bytes(7),             # can_set_filter one byte short
    struct.pack("<4H", 8, 0, 2, 1) + b"\x10",              # uart_read with half a length
])
def test_a_malformed_call_on_a_shared_controller_gets_the_bridges_refusal(sim, server, request_frame):
    first, second = connect(server), connect(server)
    first.can_read(), second.can_read(), first.uart_read(1), second.uart_read(1)
    sim.can_inject(0, 0x7, b"\x01")
    host, port = server.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        raw.sendall(request_frame)
        retcode, length = struct.unpack("<hH", raw.recv(4))
    assert retcode != 0 and length == 0
    assert [m.id for m in iter(first.can_read, None)] == [0x7]       # nothing lost on the way
    assert [m.id for m in iter(second.can_read, None)] == [0x7]


def test_readers_coming_and_going_cost_the_one_that_stays_nothing(sim, server):
    # Each newcomer makes CAN 0 shared (the device's filter opens) and each
    # leaver makes it one client's again (its filter goes back).
    stays = connect(server)
    stays.can_set_filter(0x100, 0x700)
    assert stays.can_read() is None
    feeder = threading.Thread(target=inject, args=(sim, 300), kwargs={"pause": 0.003})
    feeder.start()
    got = []
    while feeder.is_alive():
        visitor = connect(server)
        visitor.can_read()
        got += read_frames(stays, 5, timeout=0.05)
        del visitor
    feeder.join()
    got += read_frames(stays, 300 - len(got), timeout=5)
    assert got == expected(300)
    deadline = time.monotonic() + 5
    while sim.state()["can"][0]["filter"] != [0x100, 0x700]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert sim.state()["can"][0]["overruns"] == 0
