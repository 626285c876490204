"""The virtual device as a process on a real pty, with a raw stand-in host."""
import errno
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import tty
from pathlib import Path

import pytest

import vorn_sim
from vorn_sim.model import CAN, DAC, GPIO, METADATA, UART, Status, encode_request, encode_response
from vorn_sim.testing import SimError, SimProcess

SERIAL_ANSWER = encode_response(0, b"VORN-SIM-0001")
TIOCGEXCL = 0x80045440


class Host:
    """Opens the pty slave the way a host library would: raw, read/write."""

    def __init__(self, port):
        self.fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def send(self, frame):
        """Writes the frame; returns the time just before, since the device
        may read it before this process reads the clock again."""
        start = time.monotonic()
        os.write(self.fd, frame)
        return start

    def chunks(self, seconds):
        """[(arrival time, bytes), ...] of everything read within `seconds`."""
        out, deadline = [], time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.fd], [], [], left)[0]:
                out.append((time.monotonic(), os.read(self.fd, 65536)))
        return out

    def read(self, n, timeout=2.0):
        buf, deadline = b"", time.monotonic() + timeout
        while len(buf) < n and (left := deadline - time.monotonic()) > 0:
            if select.select([self.fd], [], [], left)[0]:
                buf += os.read(self.fd, n - len(buf))
        return buf

    def response(self, timeout=2.0):
        head = self.read(4, timeout)
        assert len(head) == 4, "no response header: %r" % head
        return head + self.read(struct.unpack_from("<H", head, 2)[0], timeout)

    def exchange(self, frame):
        self.send(frame)
        return self.response()


@pytest.fixture
def host(sim):
    h = Host(sim.port)
    yield h
    h.close()


def test_exchange_and_recorded_requests(sim, host):
    frames = [encode_request(METADATA, 0, 0), encode_request(METADATA, 0, 1, b"\x09\x00")]
    assert host.exchange(frames[0]) == SERIAL_ANSWER
    assert host.exchange(frames[1]) == encode_response(0, b"\x01\x00")
    assert sim.requests() == frames
    sim.clear()
    assert sim.requests() == []


def test_every_byte_value_passes_unchanged(host):
    data = bytes(range(256)) * 2
    assert host.exchange(encode_request(METADATA, 0, 2, data)) == encode_response(0, data)


def test_requests_written_in_pieces_and_back_to_back(host):
    frames = [encode_request(METADATA, 0, 2, b"abc"), encode_request(METADATA, 0, 0)]
    stream = b"".join(frames)
    for i in range(0, len(stream), 3):     # the header arrives split
        host.send(stream[i:i + 3])
        time.sleep(0.01)
    assert host.response() + host.response() == encode_response(0, b"abc") + SERIAL_ANSWER
    host.send(stream)                      # two requests in one write
    assert host.response() + host.response() == encode_response(0, b"abc") + SERIAL_ANSWER


def test_each_response_is_one_write(host):
    host.send(encode_request(METADATA, 0, 2, bytes(300)))
    time.sleep(0.2)
    chunks = host.chunks(0.1)
    assert [len(data) for _, data in chunks] == [304]


def test_model_errors_reach_the_host(host):
    assert host.exchange(encode_request(CAN, 5, 3)) == encode_response(Status.BAD_INSTANCE)
    assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER


# ------------------------------------------------------------------ faults

def test_delay_holds_later_requests_back(sim, host):
    sim.fault("delay", seconds=0.4)
    t0 = host.send(encode_request(METADATA, 0, 2, b"first"))
    host.send(encode_request(METADATA, 0, 2, b"second"))
    chunks = host.chunks(1.0)
    assert b"".join(d for _, d in chunks) == (encode_response(0, b"first")
                                               + encode_response(0, b"second"))
    assert chunks[0][0] - t0 >= 0.4


@pytest.mark.parametrize("way", ["poll", "select"])
def test_both_ways_of_waiting_serve_the_pty(sim_factory, way):
    """select() is how macOS must wait (its poll() does not support ttys);
    both ways run here. `make test` also runs the pty tests with select."""
    sim = sim_factory(wait=way)
    host = Host(sim.port)
    try:
        assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
        sim.fault("delay", seconds=0.3)       # a timed write: the wait's time-out
        t0 = host.send(encode_request(METADATA, 0, 2, b"later"))
        assert host.response() == encode_response(0, b"later")
        assert time.monotonic() - t0 >= 0.3
    finally:
        host.close()


def test_select_refuses_a_descriptor_past_its_set():
    from vorn_sim.wait import wait
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 1100:
        pytest.skip("the descriptor limit is below FD_SETSIZE")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1101), hard))
    r, w = os.pipe()
    high = os.dup2(r, 1100)
    try:
        with pytest.raises(OSError, match="select\\(\\) cannot wait for descriptor 1100") as failure:
            wait("select", {high}, set(), 0)
        assert failure.value.errno == errno.EMFILE
        assert wait("poll", {high}, set(), 0) == (set(), set())
    finally:
        for fd in (r, w, high):
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_late_answer_arrives_when_nothing_follows(sim, host):
    sim.fault("late", seconds=0.4)
    t0 = host.send(encode_request(METADATA, 0, 0))
    chunks = host.chunks(0.8)
    assert [d for _, d in chunks] == [SERIAL_ANSWER]
    assert chunks[0][0] - t0 >= 0.4


def test_late_answer_goes_ahead_of_the_next_one(sim, host):
    # The device acts on the next request at once (the DAC changes) but
    # answers in order: the late answer, then the next one's.
    sim.fault("late", seconds=0.4)
    t0 = host.send(encode_request(METADATA, 0, 2, b"stale"))
    time.sleep(0.1)
    host.send(encode_request(DAC, 0, 0, struct.pack("<i", 77)))
    time.sleep(0.1)
    assert sim.state()["dac"][0] == 77
    chunks = host.chunks(0.8)
    assert b"".join(d for _, d in chunks) == encode_response(0, b"stale") + encode_response(0)
    assert chunks[0][0] - t0 >= 0.4


def test_late_answers_keep_their_order(sim, host):
    sim.fault("late", seconds=0.3, count=2)
    for text in (b"one", b"two", b"three"):
        host.send(encode_request(METADATA, 0, 2, text))
    assert b"".join(d for _, d in host.chunks(1.0)) == b"".join(
        encode_response(0, text) for text in (b"one", b"two", b"three"))


def test_split_answer_arrives_in_pieces(sim, host):
    sim.fault("split", sizes=[1, 3], gap=0.15)
    t0 = host.send(encode_request(METADATA, 0, 0))
    chunks = host.chunks(0.6)
    assert [d for _, d in chunks] == [SERIAL_ANSWER[:1], SERIAL_ANSWER[1:4], SERIAL_ANSWER[4:]]
    assert chunks[2][0] - t0 >= 0.3


def test_drop_then_normal_again(sim, host):
    sim.fault("drop")
    host.send(encode_request(METADATA, 0, 0))
    assert host.chunks(0.4) == []
    assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
    assert len(sim.requests()) == 2


@pytest.mark.parametrize("kind, params, answer", [
    ("status", {"code": -2}, b"\xfe\xff\x00\x00"),
    ("status", {"code": 5, "payload": b"\x01\x02"}, b"\x05\x00\x02\x00\x01\x02"),
    ("wrong_length", {"delta": -1}, b"\x00\x00\x01\x00\x01\x00"),
    ("wrong_length", {"extra": [0xEE]}, b"\x00\x00\x02\x00\x01\x00\xee"),
    ("raw", {"data": b"\xaa\xbb\xcc"}, b"\xaa\xbb\xcc"),
], ids=["status", "status_payload", "short_announce", "extra_byte", "raw"])
def test_answer_replaced(sim, host, kind, params, answer):
    sim.fault(kind, **params)
    host.send(encode_request(METADATA, 0, 1, b"\x09\x00"))
    assert b"".join(d for _, d in host.chunks(0.3)) == answer
    assert host.exchange(encode_request(METADATA, 0, 1, b"\x09\x00")) == encode_response(0, b"\x01\x00")


def test_fault_for_matching_requests_only_and_count(sim, host):
    sim.fault("status", code=9, periph_id=UART, count=2)
    assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
    for _ in range(2):
        assert host.exchange(encode_request(UART, 0, 2, b"\x01\x00")) == encode_response(9)
    assert host.exchange(encode_request(UART, 0, 2, b"\x01\x00")) == encode_response(0)


def test_fault_clear(sim, host):
    sim.fault("status", code=1, count=0)
    assert host.exchange(encode_request(METADATA, 0, 0)) == encode_response(1)
    sim.fault_clear()
    assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER


def test_device_acts_even_when_the_answer_is_dropped(sim, host):
    sim.fault("drop")
    host.send(encode_request(UART, 0, 1, b"xyz"))
    assert host.chunks(0.2) == []
    assert host.exchange(encode_request(UART, 0, 2, b"\x10\x00")) == encode_response(0, b"xyz")


# ------------------------------------------------------------ control socket

def test_control_errors_leave_the_device_running(sim, host):
    for bad in (lambda: sim.fault("explode"), lambda: sim.set(req_max=70000),
                lambda: sim.set(colour="red"), lambda: sim.call("no_such_op")):
        with pytest.raises(SimError):
            bad()
    assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER


def test_set_and_state(sim, host):
    sim.set(req_max=128, serial="OTHER", counts={"UART": 1, CAN: 3})  # by name or id
    assert host.exchange(encode_request(METADATA, 0, 3)) == encode_response(0, b"\x80\x00")
    assert host.exchange(encode_request(METADATA, 0, 0)) == encode_response(0, b"OTHER")
    assert host.exchange(encode_request(UART, 1, 2, b"\x01\x00")) == encode_response(Status.BAD_INSTANCE)
    assert sim.state()["counts"]["UART"] == 1 and sim.state()["counts"]["CAN"] == 3


def test_injected_can_and_uart_traffic(sim, host):
    assert sim.can_inject(1, 0x321, b"\x01\x02", ext=True)
    answer = host.exchange(encode_request(CAN, 1, 5))
    assert answer == encode_response(0, struct.pack("<HIBBBBB", 0, 0x321, 1, 0, 0, 0, 2) + b"\x01\x02")
    sim.uart_inject(0, b"in")
    assert host.exchange(encode_request(UART, 0, 2, b"\x08\x00")) == encode_response(0, b"in")


def test_options_reach_the_device(sim_factory):
    sim = sim_factory(req_max=300, resp_max=128, serial="X1", counts={"CAN": 3})
    host = Host(sim.port)
    try:
        assert host.exchange(encode_request(METADATA, 0, 3)) == encode_response(0, b"\x2c\x01")
        assert host.exchange(encode_request(METADATA, 0, 4)) == encode_response(0, b"\x80\x00")
        assert host.exchange(encode_request(METADATA, 0, 0)) == encode_response(0, b"X1")
        assert host.exchange(encode_request(METADATA, 0, 1, b"\x01\x00")) == encode_response(0, b"\x03\x00")
    finally:
        host.close()


def test_gpio_wires_join_lines_both_ways(sim_factory):
    sim = sim_factory(gpio_wire=[(0, 7), (2, 3)])
    host = Host(sim.port)

    def drive(line, level):     # a push-pull output at `level`
        assert host.exchange(encode_request(GPIO, line, 0, bytes([1, 0, level]))) == encode_response(0)

    def read(line):
        return host.exchange(encode_request(GPIO, line, 2))[4:]

    try:
        drive(0, 1)
        assert (read(7), read(3)) == (b"\x01", b"\x00")
        drive(0, 0)
        drive(3, 1)
        assert (read(7), read(2)) == (b"\x00", b"\x01")
    finally:
        host.close()


def test_link_names_the_pty_while_the_sim_runs(tmp_path):
    link = tmp_path / "bench"
    link.symlink_to(tmp_path / "gone")          # left by a sim that was killed
    first = SimProcess(link=str(link))
    try:
        assert os.readlink(link) == first.port
        host = Host(str(link))
        try:
            assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
        finally:
            host.close()
        # A second sim on the same name takes it over; the first one's exit
        # leaves it alone, the second one's removes it.
        with SimProcess(link=str(link)) as second:
            assert os.readlink(link) == second.port
            assert first.stop() == 0
            assert os.readlink(link) == second.port
        assert not os.path.lexists(link)
    finally:
        first.stop()


# ------------------------------------------------------------ host comes and goes

def test_host_closes_and_reopens(sim):
    first = Host(sim.port)
    fcntl.ioctl(first.fd, termios.TIOCEXCL)
    first.send(encode_request(METADATA, 0, 2, b"abc")[:5])   # dies mid-request
    first.close()
    deadline = time.monotonic() + 2
    while True:
        second = Host(sim.port)
        try:
            if struct.unpack("i", fcntl.ioctl(second.fd, TIOCGEXCL, b"\0" * 4))[0] == 0:
                break
            assert time.monotonic() < deadline, "the port stays exclusive after its host left"
        finally:
            second.close()
        time.sleep(0.02)
    second = Host(sim.port)
    try:
        assert second.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
    finally:
        second.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_without_host_does_not_spin(sim, host):
    host.close()                           # the host has come and gone
    before = cpu_seconds(sim.pid)
    time.sleep(1.0)
    assert cpu_seconds(sim.pid) - before < 0.3, "the simulator burns CPU while idle"


# ----------------------------------------------------------------- the CLI

def start_cli(*args, cmd=None, env=None):
    proc = subprocess.Popen((cmd or [sys.executable, "-m", "vorn_sim"]) + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return proc


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_cli_prints_port_and_stops_on_signal(tmp_path, sig):
    control = tmp_path / "ctl"
    script = Path(sys.executable).with_name("vorn-sim")
    proc = start_cli("--control", str(control), cmd=[str(script)] if script.exists() else None)
    try:
        port = proc.stdout.readline().decode().strip()
        assert port.startswith("/dev/pts/") and control.exists()
        host = Host(port)
        try:
            assert host.exchange(encode_request(METADATA, 0, 0)) == SERIAL_ANSWER
        finally:
            host.close()
        proc.send_signal(sig)
        assert proc.wait(5) == 0
        assert not control.exists(), "the control socket is removed on exit"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("args, env, message", [
    (["--count", "FOO=1"], {}, b"unknown peripheral kind"),
    (["--req-max", "70000"], {}, b"req_max must be 0..65535"),
    (["--can-traffic", "0"], {}, b"--can-traffic needs a positive period"),
    (["--can-traffic", "1", "--count", "CAN=0"], {}, b"--can-traffic needs a positive period"),
    (["--wait", "epoll"], {}, b"invalid choice: 'epoll'"),
    ([], {"VORN_SIM_WAIT": "epoll"}, b"VORN_SIM_WAIT is 'epoll': use poll or select"),
    (["--gpio-wire", "3"], {}, b"expected A:B, two different GPIO lines, e.g. 0:7 (not '3')"),
    (["--gpio-wire", "2:2"], {}, b"two different GPIO lines"),
    (["--gpio-wire", "0:8"], {}, b"--gpio-wire 0:8: the bridge has GPIO lines 0 to 7 (more with --count GPIO=N)"),
    (["--gpio-wire", "0:1", "--replay", "x.jsonl"], {}, b"--gpio-wire cannot be used with --replay"),
    (["--link", "/"], {}, b"--link /: it exists and is not a symbolic link"),
    (["--link", "/nonexistent/bench"], {}, b"--link /nonexistent/bench: No such file or directory"),
])
def test_cli_refuses_bad_options(args, env, message):
    proc = start_cli(*args, env=dict(os.environ, **env))
    out, errtext = proc.communicate(timeout=10)
    assert proc.returncode == 2 and out == b""
    assert message in errtext


def test_sim_process_stop_and_parent_pipe():
    sim = SimProcess()
    pid = sim.pid
    assert sim.stop() == 0 and not sim.running()
    with pytest.raises(SimError):
        sim.requests()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    # The simulator also leaves when its owner's pipe closes (e.g. a killed test run).
    proc = subprocess.Popen([sys.executable, "-m", "vorn_sim", "--stop-on-stdin-eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline().startswith(b"/dev/pts/")
        proc.stdin.close()
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def test_can_traffic_generator(sim_factory):
    sim = sim_factory(can_traffic=0.05)
    host = Host(sim.port)
    try:
        time.sleep(0.3)
        answers = [host.exchange(encode_request(CAN, 0, 5)) for _ in range(3)]
    finally:
        host.close()
    for seq, answer in enumerate(answers):
        assert answer[4:] == struct.pack("<HIBBBBB", seq, 0x123, 0, 0, 0, 0, 8) \
            + struct.pack("<I", seq) + b"VORN"
    assert sim.state()["can_peer"], "the generator acknowledges frames on the bus"


@pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no system Python")
def test_model_imports_under_system_python():
    """The USB simulator serves the same model under Debian's interpreter."""
    package_dir = Path(vorn_sim.__file__).parent.parent
    code = ("import sys; sys.path.insert(0, %r); "
            "from vorn_sim import model, faults; "
            "m = model.DeviceModel(); f = faults.Fault('split', sizes=[1]); "
            "print(f.plan(m.handle(model.encode_request(0, 0, 0))))" % str(package_dir))
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr.decode()
    assert b"VORN-SIM-0001" in out.stdout
