"""A bridge through vorn-serve (socket://HOST:PORT) against the virtual
bridge: the same results and errors as on the port itself, the remote
faults, several clients at once, and the server's own limits."""
import contextlib
import errno
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest

vorn = pytest.importorskip("vorn")
from vorn_serve.testing import ServeProcess  # noqa: E402

LIN = vorn.InstID.LIN
# Faults aimed at num_inst: metadata (periph_id 0), command 1.
NUM_INST = {"periph_id": 0, "periph_fn": 1}


@pytest.fixture
def serve_factory():
    with contextlib.ExitStack() as servers:
        yield lambda **options: servers.enter_context(ServeProcess(**options))


@pytest.fixture
def server(sim, serve_factory):
    return serve_factory(port=sim.port)


@pytest.fixture
def remote(server):
    return vorn.UARTInterface.get_device(server.url, 115200)


def outcome(call):
    try:
        return repr(call())
    except RuntimeError as e:
        return "error: %s" % e


# One or more calls of every kind, with their errors: a refused status, a
# wrong length, data too long. Each must come out the same through the server.
EVERY_KIND = [
    ("serial", lambda d: d.serial()),
    ("limits", lambda d: (d.req_max_size(), d.resp_max_size())),
    ("echo", lambda d: d.echo("through the network")),
    ("custom", lambda d: d.custom(list(range(100)))),
    ("custom_too_long", lambda d: d.custom([0] * 10000)),
    ("counts", lambda d: [d.num_inst(k) for k in vorn.InstID.__members__.values()]),
    ("can", lambda d: (d.can_set_rate(500_000, 2_000_000), d.can_set_mode(vorn.CANMode.LOOPBACK),
                       d.can_write(vorn.CANMessage(0x18DAF110, list(range(16)), fd=True, brs=True)),
                       d.can_read(), d.can_read(), (lambda s: (s.state, s.tx_err, s.rx_err))(d.can_state()))),
    ("can_bad_index", lambda d: d.can_state(99)),
    ("i2c", lambda d: (d.i2c_set_freq(vorn.I2CFreq.FAST), d.i2c_write(0x50, [0, 1, 2, 3]),
                       d.i2c_read(0x50, 4), d.i2c_transceive(0x50, [0], 8))),
    ("gpio", lambda d: (d.gpio_set_mode(0, vorn.GPIODir.OUTPUT), d.gpio_write(0, True), d.gpio_read(0))),
    ("pwm_adc_dac", lambda d: (d.pwm_write(0, 1000.0, 0.25), d.dac_write(0, 1234), d.adc_read(0))),
    ("spi", lambda d: (d.spi_set_freq(1_000_000), d.spi_set_mode(3), d.spi_set_bitorder(True),
                       d.spi_transceive([1, 2, 3]), d.spi_read(5))),
    ("uart", lambda d: (d.uart_set_config(9600), d.uart_write(list(b"hello")), d.uart_read(10))),
    ("lin", lambda d: (d.lin_set_rate(19200), d.lin_set_mode(vorn.LINMode.RESPONDER),
                       d.lin_write(vorn.LINMessage(0x21, [1, 2, 3, 4])), d.lin_set_mode(vorn.LINMode.COMMANDER),
                       d.lin_set_filter(0x21, 4, vorn.LINChecksum.ENHANCED), d.lin_mode(), d.lin_read(0x21),
                       (lambda s: (s.id, s.success))(d.lin_status()))),
]


def test_every_kind_gives_the_same_results_remote_and_local(sim_factory, serve_factory):
    local_sim, remote_sim = sim_factory(), sim_factory()
    local = vorn.UARTInterface.get_device(local_sim.port, 115200)
    remote = vorn.UARTInterface.get_device(serve_factory(port=remote_sim.port).url, 115200)
    for name, call in EVERY_KIND:
        assert outcome(lambda: call(remote)) == outcome(lambda: call(local)), name
    # Every exchange reached the bridge as it was sent.
    # (The server asked for the limits once before the client did.)
    assert remote_sim.requests()[2:] == local_sim.requests()


@pytest.mark.parametrize("fault, params, error", [
    ("status", {"code": -5}, "bad response -5"),
    ("raw", {"data": "0000ffff0102"}, "bad response 0"),
    ("wrong_length", {"delta": -1}, "unexpected payload length"),
    ("drop", {}, "UART timeout"),
])
def test_bridge_faults_give_the_same_message_remote(sim, remote, fault, params, error):
    sim.fault(fault, **NUM_INST, **params)
    with pytest.raises(RuntimeError, match="^%s$" % error):
        remote.num_inst(LIN)
    assert remote.num_inst(LIN) == 1
    assert remote.echo("after") == "after"


# A bridge whose limits grew after the server opened it: the server cannot
# take the longer answers, and a client must hear at once that one was too
# long rather than wait for the length it would have accepted.
@pytest.mark.parametrize("served, later", [(512, 65535), (65534, 65535)])
def test_an_over_long_answer_fails_at_once_whatever_the_bridge_says_later(sim_factory, serve_factory, served, later):
    sim = sim_factory(resp_max=served)
    server = serve_factory(port=sim.port)
    sim.set(resp_max=later)
    remote = vorn.UARTInterface.get_device(server.url, 115200)
    assert remote.resp_max_size() == served
    sim.fault("wrong_length", payload_len=served + 1, **NUM_INST)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^bad response 0$"):
        remote.num_inst(LIN)
    assert time.monotonic() - start < 1.0
    assert remote.echo("after") == "after"


def test_late_answer_never_becomes_the_next_calls(sim, remote):
    sim.fault("late", seconds=2.5, **NUM_INST)
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        remote.num_inst(LIN)
    time.sleep(1.0)     # the late answer reaches the server, maybe the client
    assert remote.echo("own answer") == "own answer"
    assert remote.num_inst(LIN) == 1


@pytest.mark.parametrize("name, error", [
    ("socket://", "no host"),
    ("socket://host", "no ':PORT' after the host"),
    ("socket://::1:80", "an IPv6 address goes in brackets"),
    ("socket://[::1:80", "no ']' after the IPv6 address"),
    ("socket://127.0.0.1:0", "the port is not a number from 1 to 65535"),
    ("socket://127.0.0.1:65536", "the port is not a number from 1 to 65535"),
    ("socket://127.0.0.1:http", "the port is not a number from 1 to 65535"),
])
def test_bad_socket_names_are_refused_with_their_reason(name, error):
    with pytest.raises(RuntimeError, match="^couldn't open COM port$") as info:
        vorn.UARTInterface.get_device(name, 115200)
    cause = info.value.__cause__
    assert isinstance(cause, OSError) and cause.errno == errno.EINVAL
    assert cause.strerror == "not a socket://HOST:PORT address: " + error
    assert cause.filename == name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_nobody_listening_is_connection_refused():
    name = "socket://127.0.0.1:%d" % free_port()
    with pytest.raises(RuntimeError, match="^couldn't open COM port$") as info:
        vorn.UARTInterface.get_device(name, 115200)
    assert isinstance(info.value.__cause__, ConnectionRefusedError)
    assert info.value.__cause__.filename == name


@pytest.mark.parametrize("baud", [0, -1])
def test_baud_is_checked_as_for_a_port(server, baud):
    with pytest.raises(RuntimeError, match="^couldn't set COM state$"):
        vorn.UARTInterface.get_device(server.url, baud)
    # The refused open left no client behind at the server.
    assert vorn.UARTInterface.get_device(server.url, 9600).echo("x") == "x"


@pytest.mark.parametrize("host", ["localhost", "[::1]"])
def test_host_by_name_and_bracketed_ipv6(sim, serve_factory, host):
    listen = "[::1]:0" if host == "[::1]" else "127.0.0.1:0"
    try:
        server = serve_factory(port=sim.port, listen=listen)
    except RuntimeError as e:
        pytest.skip("no IPv6 loopback here: %s" % e)
    port = server.address.rsplit(":", 1)[1]
    dev = vorn.UARTInterface.get_device("socket://%s:%s" % (host, port), 115200)
    assert dev.echo("hi") == "hi"


# The refusal names the clients that hold the places, as many as its text
# takes (256 characters at the client), then how many more.
@pytest.mark.parametrize("limit, named", [(2, 2), (8, 4)])
def test_client_limit_is_a_clear_busy_refusal_naming_the_holders(sim, serve_factory, limit, named):
    server = serve_factory(port=sim.port, max_clients=limit)
    holders = [vorn.UARTInterface.get_device(server.url, 115200) for _ in range(limit)]
    time.sleep(0.3)
    assert holders[-1].echo("busy") == "busy"
    with pytest.raises(RuntimeError, match="^couldn't open COM port$") as info:
        vorn.UARTInterface.get_device(server.url, 115200)
    cause = info.value.__cause__
    assert cause.errno == errno.EBUSY and cause.filename == server.url
    text = cause.strerror
    assert text.startswith("the bridge is busy: vorn-serve at %s serves its limit of %d" % (server.address, limit))
    idle = [float(s) for s in re.findall(r"127\.0\.0\.1:\d+ \(idle (\d+\.\d) s\)", text)]
    assert len(idle) == named and len(text) <= 256
    assert idle[0] >= 0.3 and (named < limit or idle[-1] < 0.3)     # the last one just asked
    assert text.endswith("" if named == limit else " and %d more" % (limit - named))
    assert "refused" in server.log() and "(idle " in server.log()
    assert all(h.echo("a") == "a" for h in holders)


def test_a_closed_client_frees_its_place_before_the_next_is_judged(sim, serve_factory):
    server = serve_factory(port=sim.port, max_clients=1)
    refused = 0
    for i in range(1000):
        try:
            dev = vorn.UARTInterface.get_device(server.url, 115200)
        except RuntimeError:
            refused += 1
            continue
        dev.num_inst(LIN)
        del dev
    assert refused == 0


def test_server_stopped_under_the_client_is_a_read_or_write_failure(sim, server, remote):
    assert remote.echo("x") == "x"
    assert server.stop() == 0
    with pytest.raises(RuntimeError, match="^(read|write) failed$") as info:
        remote.echo("y")
    assert isinstance(info.value.__cause__, (ConnectionResetError, BrokenPipeError))
    assert info.value.__cause__.filename == server.url
    # Stopped cleanly: the port is free for anyone.
    assert vorn.UARTInterface.get_device(sim.port, 115200).echo("z") == "z"


def test_server_killed_mid_exchange(sim, server, remote):
    sim.fault("delay", seconds=1.0, **NUM_INST)
    # Another process kills it: this one's threads wait while the module
    # holds the interpreter lock for the exchange.
    killer = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -KILL %d" % server.proc.pid])
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^read failed$") as info:
        remote.num_inst(LIN)
    assert time.monotonic() - start < 0.9
    assert killer.wait() == 0
    assert isinstance(info.value.__cause__, ConnectionResetError)



@contextlib.contextmanager
def held_socket(address):
    """A duplicate of the connection a Device of this process holds to
    address: its options are the Device's own."""
    host, port = address.rsplit(":", 1)
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue                            # not a socket, or listdir's own, now closed
        with s:
            try:
                peer = s.getpeername() if s.family == socket.AF_INET else None
            except OSError:
                peer = None                     # a listener
            if peer == (host, int(port)):
                yield s
                return
    raise AssertionError("no connection to %s in this process" % address)


def test_the_connection_notices_a_dead_peer_and_sends_at_once(server, remote):
    with held_socket(server.address) as s:
        assert s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
        assert s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0
        # About 20 s from the last byte to the failure of the next call.
        assert [s.getsockopt(socket.IPPROTO_TCP, opt)
                for opt in (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT)] == [10, 5, 2]


# The start of a peer: it says where it listens, takes one client and
# answers the limits handshake (65535 both ways), with a receive buffer too
# small for a large request.
PEER_OPENING = textwrap.dedent("""
    import socket, struct, sys, time
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    for _ in range(2):
        request = b""
        while len(request) < 8:
            request += conn.recv(8 - len(request))
        conn.sendall(struct.pack("<hHH", 0, 2, 0xffff))
""")

# Then takes nothing more.
STALLED_PEER = PEER_OPENING + "sys.stdin.read()\n"


def test_a_request_that_cannot_be_sent_whole_ends_the_connection():
    # Closing its input at the end lets the peer go.
    with subprocess.Popen([sys.executable, "-c", STALLED_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as peer:
        address = peer.stdout.readline().strip()
        dev = vorn.UARTInterface.get_device("socket://" + address, 115200)
        with held_socket(address) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)   # the kernel's buffers cannot take it all
        with pytest.raises(RuntimeError, match="^write failed$") as stalled:
            dev.custom([0] * 65000)
        assert isinstance(stalled.value.__cause__, TimeoutError)
        # The rest of that frame would run into the next request: the
        # connection is gone, and every later call says so at once.
        for call in (lambda: dev.echo("next"), lambda: dev.serial()):
            start = time.monotonic()
            with pytest.raises(RuntimeError, match="^(read|write) failed$") as info:
                call()
            assert time.monotonic() - start < 1.0
            assert info.value.__cause__.errno == errno.ENOTCONN
            assert info.value.__cause__.filename == "socket://" + address


# Then sends without pause: for argv[1] seconds, or for ever with 0.
FLOODING_PEER = PEER_OPENING + textwrap.dedent("""
    seconds = float(sys.argv[1])
    # Enough queued in the kernel that the flow goes on while this process
    # waits for the processor.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    junk = bytes(range(256)) * 256
    end = time.monotonic() + seconds
    try:
        while not seconds or time.monotonic() < end:
            conn.sendall(junk)
        while conn.recv(65536):
            pass
    except OSError:
        pass
""")

# Two calls on that server, each printed with its outcome and duration. A
# child of its own, so that a call that never ends fails the test instead
# of hanging it.
CALLS_UNDER_FLOOD = textwrap.dedent("""
    import json, sys, time, vorn
    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    time.sleep(0.5)    # the flood is under way
    for _ in range(2):
        start = time.monotonic()
        try:
            outcome = repr(dev.echo("x"))
        except RuntimeError as e:
            outcome = str(e)
        print(json.dumps([outcome, time.monotonic() - start]), flush=True)
""")


@pytest.mark.parametrize("flood_seconds", [10, 0], ids=["finite", "endless"])
def test_a_server_that_keeps_sending_never_holds_a_call_past_its_deadline(flood_seconds):
    with subprocess.Popen([sys.executable, "-c", FLOODING_PEER, str(flood_seconds)], stdout=subprocess.PIPE,
                          text=True) as peer:
        try:
            address = peer.stdout.readline().strip()
            client = subprocess.run([sys.executable, "-c", CALLS_UNDER_FLOOD, "socket://" + address],
                                    capture_output=True, text=True, timeout=30)
        finally:
            peer.kill()
    assert client.returncode == 0, client.stderr
    for line in client.stdout.splitlines():
        outcome, seconds = json.loads(line)
        # 2 s plus the round trip, with room for a loaded machine.
        assert seconds < 5, (outcome, seconds)
    assert len(client.stdout.splitlines()) == 2, client.stdout


# A client whose Device is open, and which asks num_inst(LIN) once it is
# cued; a failure (it waited behind others) ends it quietly.
ON_CUE = textwrap.dedent("""
    import sys, vorn
    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    print("open", flush=True)
    sys.stdin.readline()
    try:
        dev.num_inst(vorn.InstID.LIN)
    except RuntimeError:
        pass
""")


def client_on_cue(server):
    child = subprocess.Popen([sys.executable, "-c", ON_CUE, server.url], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    assert child.stdout.readline() == b"open\n"
    return child


def cue(child):
    child.stdin.write(b"go\n")
    child.stdin.flush()


# A client killed while its exchange waits for the bridge: the answer is
# dropped at the server, which serves the next client cleanly.
def test_client_killed_mid_exchange_leaves_the_bridge_clean(sim, server):
    sim.fault("delay", seconds=0.5, **NUM_INST)
    child = client_on_cue(server)
    cue(child)
    time.sleep(0.2)
    child.kill()
    child.communicate()
    dev = vorn.UARTInterface.get_device(server.url, 115200)
    for i in range(20):
        assert dev.echo("after %d" % i) == "after %d" % i


def test_a_request_its_client_gave_up_on_never_reaches_the_bridge(sim, server):
    ahead = [client_on_cue(server) for _ in range(2)]
    dev = vorn.UARTInterface.get_device(server.url, 115200)
    # Two slow exchanges ahead of it: by its turn, the request has waited
    # past its client's deadline.
    sim.fault("delay", seconds=1.8, count=2, **NUM_INST)
    sim.clear()
    for child in ahead:
        cue(child)
    time.sleep(0.5)
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        dev.echo("given up")
    for child in ahead:
        child.communicate(timeout=30)
    assert dev.echo("after") == "after"
    sent = sim.requests()
    assert header(0, 0, 2, 8) + b"given up" not in sent
    assert sent.count(header(0, 0, 1, 2) + struct.pack("<H", int(LIN))) == 2
    assert "its client has given up on it" in server.log()


def raw_client(server):
    host, port = server.address.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=5)


def header(periph_id, idx, fn, length):
    return struct.pack("<4H", periph_id, idx, fn, length)


@pytest.mark.parametrize("frame", [
    header(0, 0, 2, 0xffff) + b"x" * 100,      # announces far more than the bridge takes
    header(0, 0, 2, 513),                        # one byte over this bridge's limit (512)
])
def test_oversized_frame_disconnects_that_client_only(server, remote, frame):
    with raw_client(server) as bad:
        bad.sendall(frame)
        try:
            assert bad.recv(100) == b""         # closed, nothing answered
        except ConnectionResetError:
            pass                                # closed with the rest of the frame unread
    assert remote.echo("still here") == "still here"


def test_half_a_frame_then_leaving_never_reaches_the_bridge(sim, server, remote):
    sim.clear()
    with raw_client(server) as bad:
        bad.sendall(header(0, 0, 2, 10) + b"abc")
    assert remote.echo("ok") == "ok"
    assert sim.requests() == [header(0, 0, 2, 2) + b"ok"]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_client_that_floods_and_never_reads_holds_no_one_up(server, remote):
    before = rss_kib(server.proc.pid)
    flood = header(0, 0, 2, 500) + b"f" * 500
    with raw_client(server) as bad:
        bad.setblocking(False)
        sent = 0
        # Until the kernel's buffers on both sides are full: the server reads
        # a frame only once it has sent the answer to the one before.
        with pytest.raises(BlockingIOError):
            while sent < 100_000_000:
                sent += bad.send(flood * 64)
        for i in range(20):
            assert remote.echo("served %d" % i) == "served %d" % i
        assert rss_kib(server.proc.pid) - before < 20_000
    assert remote.echo("after") == "after"


def test_raw_frames_pass_unchanged(server):
    with raw_client(server) as c:
        c.sendall(header(0, 0, 2, 3) + b"abc")
        assert c.recv(100) == struct.pack("<hH", 0, 3) + b"abc"


HAMMER = textwrap.dedent("""
    import sys, threading, vorn
    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    tag, errors = sys.argv[2], []
    def run(t):
        for i in range(int(sys.argv[3])):
            text = "%s-%d-%d" % (tag, t, i)
            got = dev.echo(text)
            if got != text:
                errors.append((text, got))
    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for th in threads: th.start()
    for th in threads: th.join()
    print(len(errors), errors[:3])
""")


def test_several_processes_with_threads_each_get_their_own_answers(server):
    procs = [subprocess.Popen([sys.executable, "-c", HAMMER, server.url, "p%d" % n, "100"],
                              stdout=subprocess.PIPE, text=True) for n in range(4)]
    results = [p.communicate(timeout=120)[0].strip() for p in procs]
    assert results == ["0 []"] * 4
    assert all(p.returncode == 0 for p in procs)


def test_sigint_stops_the_server_and_frees_the_bridge(sim, server, remote):
    assert remote.echo("x") == "x"
    assert server.stop(signal.SIGINT) == 0
    assert "stopped" in server.log()
    assert vorn.UARTInterface.get_device(sim.port, 115200).echo("free") == "free"


def test_a_bridge_gone_for_good_ends_the_server_with_its_own_status(sim, server, remote):
    assert remote.echo("x") == "x"
    sim.stop(signal.SIGKILL)            # the pty hangs up: EIO from now on
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^(read|write) failed$") as info:
            remote.echo("y")
        assert isinstance(info.value.__cause__, (ConnectionResetError, BrokenPipeError))
    assert server.proc.wait(10) == 3
    gone = [line for line in server.log().splitlines() if "gone" in line or "the bridge:" in line]
    assert len(gone) == 1, gone
    pattern = r"vorn-serve: the bridge %s is gone \((read|write) failed: .+: %s\): stopped"
    assert re.fullmatch(pattern % (sim.port, sim.port), gone[0])


@pytest.mark.parametrize("address, beyond", [
    ("127.0.0.1:7741", False), ("127.0.0.2:1", False), ("[::1]:7741", False),
    ("0.0.0.0:7741", True), ("[::]:7741", True), ("192.0.2.7:7741", True), ("[2001:db8::1]:80", True),
])
def test_listening_beyond_loopback_is_told(address, beyond):
    from vorn_serve.__main__ import beyond_loopback

    assert beyond_loopback(address) is beyond


def test_server_refuses_a_bridge_it_cannot_open(tmp_path):
    missing = str(tmp_path / "no-such-port")
    result = subprocess.run([sys.executable, "-m", "vorn_serve", "--port", missing, "--listen", "127.0.0.1:0"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("vorn-serve: %s: couldn't open COM port: No such file" % missing)
    # In the words the command and the page use for the same failure.
    assert "check the path (`vorn list`), your access rights" in result.stderr


@pytest.mark.parametrize("args, error", [
    (["--listen", "nohost"], "expected HOST:PORT"),
    (["--listen", "::1:80"], "an IPv6 address goes in brackets"),
    (["--max-clients", "0"], "expected a whole number from 1 up"),
])
def test_server_options_are_checked(args, error):
    result = subprocess.run([sys.executable, "-m", "vorn_serve", "--port", "/dev/null"] + args,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and error in result.stderr


def test_help_warns_that_anyone_who_connects_drives_the_bridge():
    out = subprocess.run([sys.executable, "-m", "vorn_serve", "--help"], capture_output=True, text=True).stdout
    assert "Anyone who can" in out and "connect drives the bridge" in out.replace("\n", " ")


class _Listed:
    """A bridge as the relay lists it on USB: only its serial matters here."""

    def __init__(self, serial):
        self._serial = serial

    def serial(self):
        return self._serial


# Serials of digits are common on real bridges: "--usb 2" fits both the bridge
# at index 2 and the one whose serial is "2", and is refused, not guessed.
@pytest.mark.parametrize("serials, selector, expected", [
    (["A", "B", "C", "2"], "2", "fits 2 bridges"),
    (["A", "B", "C", "2"], "serial=2", 3),
    (["A", "B", "C", "2"], "index=2", 2),
    (["0042", "B"], "serial=0042", 0),
    (["0042", "B"], "0042", 0),
    (["A"], "", 0),
    (["A", "B"], "", "2 bridges on USB"),
    (["A"], "NOPE", "no USB bridge with serial 'NOPE'"),
    ([], "", "no vorn bridge found on USB"),
])
def test_usb_selection_takes_every_tools_bridge_names(serials, selector, expected):
    from vorn_serve.__main__ import ServeError, select_usb

    bridges = [_Listed(s) for s in serials]
    if isinstance(expected, int):
        assert select_usb(bridges, selector) is bridges[expected]
    else:
        with pytest.raises(ServeError, match=expected):
            select_usb(bridges, selector)
