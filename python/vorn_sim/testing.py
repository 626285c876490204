"""Runs `vorn-sim` as a subprocess for tests and talks to its control socket.

The simulator must live in another process: the `vorn` module holds the
interpreter lock for a whole exchange, so a simulator thread in the test's own
interpreter could never answer.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import weakref

#: Seconds the simulator has to print its port before SimError.
START_TIMEOUT = 15.0
#: Seconds a control request may take before socket.timeout.
CONTROL_TIMEOUT = 10.0


class SimError(RuntimeError):
    """The simulator refused a control request or misbehaved."""


def _option_args(options):
    """vorn-sim's command line for keyword options: name_of_it=V is
    --name-of-it V, True a bare flag, a list a repeated option (a pair in it
    A:B, as --gpio-wire takes), counts={"CAN": 2} --count CAN=2."""
    args = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if name == "counts":
            for kind, n in dict(value).items():
                args += ["--count", "%s=%d" % (kind, n)]
        elif isinstance(value, bool):
            args += [flag] if value else []
        elif isinstance(value, (list, tuple)):
            for item in value:           # a repeatable option: can_dbc=[A, B], gpio_wire=[(0, 7)] (A:B)
                args += [flag, ":".join(map(str, item)) if isinstance(item, (tuple, list)) else str(item)]
        elif value is not None:
            args += [flag, str(value)]
    return args


def _jsonable(value):
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    return value


def _kill(proc, workdir):
    """Last-resort clean-up, also run at interpreter exit."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    shutil.rmtree(workdir, ignore_errors=True)


def end_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Sends `sig` to a child server and waits up to `timeout` seconds for it
    to end, then kills it. Returns True when it had to be killed."""
    if proc.poll() is not None:
        return False
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
        return False
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return True


def first_line(proc, name, what, errors, error_type, timeout=START_TIMEOUT):
    """The first line that the child process `name` prints on stdout (`what`:
    its port, its address), read byte by byte so that nothing after it is
    taken; raises error_type when the child exits or stays silent first."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise error_type("%s printed no %s within %.0f s" % (name, what, timeout))
        chunk = os.read(fd, 1)
        if not chunk:
            raise error_type("%s exited with %s before printing its %s: %s" % (name, proc.wait(), what, errors()))
        line += chunk
    return line.decode().strip()


class SimProcess:
    """`with SimProcess(req_max=256) as sim: ... sim.port ...`

    Options map to vorn-sim's command-line options: req_max, resp_max, serial,
    can_traffic, can_dbc (a list of database files), can_wired (True/False),
    counts ({"CAN": 2, ...}), gpio_wire ([(0, 7), ...]), link (a path),
    spi_flash ("4M"), eeprom ("24c256"), replay (a recorded session to serve
    instead of the model), device (which of its devices) and verbose=True
    (each exchange on the simulator's stderr); any other option_name=V is
    passed as --option-name V. `args` adds command-line words as they are,
    e.g. shlex.split(os.environ["VORN_SIM_ARGS"]).
    A simulator that does not start raises SimError (with its stderr if it exited).

    `port` is the pty to open, `control_path` the simulator's control socket.
    Leaving the `with` block (or stop()) ends the process; a SimProcess that
    is never stopped is killed when it is collected or the interpreter exits.
    """

    def __init__(self, args=(), **options):
        self._workdir = tempfile.mkdtemp(prefix="vorn-sim-")
        self.control_path = os.path.join(self._workdir, "control")
        # Its own control options last: they win over the same ones in `args`.
        cmd = [sys.executable, "-m", "vorn_sim"] + list(args) + _option_args(options) + [
            "--control", self.control_path, "--stop-on-stdin-eof"]
        # The simulator runs the very vorn_sim this client was imported from.
        env = dict(os.environ)
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        # stderr goes to a file: a test harness can then tell a simulator that
        # logged an internal error (errors()) from a healthy one.
        self._stderr_path = os.path.join(self._workdir, "stderr")
        self._stderr_text = None
        with open(self._stderr_path, "wb") as stderr:
            self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=stderr, env=env)
        self._finalizer = weakref.finalize(self, _kill, self._proc, self._workdir)
        self._sock = None
        self._rfile = None
        try:
            self.port = self._read_port()
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(CONTROL_TIMEOUT)
            self._sock.connect(self.control_path)
            self._rfile = self._sock.makefile("rb")
        except BaseException:
            self.stop()
            raise

    def _read_port(self):
        return first_line(self._proc, "vorn-sim", "port", lambda: self.errors().strip(), SimError)

    # -- process

    @property
    def pid(self):
        """The simulator's process id."""
        return self._proc.pid

    def running(self):
        """True while the simulator's process is alive."""
        return self._proc.poll() is None

    def stopped(self):
        """True once stop() has run."""
        return self._stderr_text is not None

    def errors(self):
        """What the simulator wrote on stderr so far (after stop(): all of it)."""
        if self._stderr_text is not None:
            return self._stderr_text
        try:
            with open(self._stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Ends the simulator and returns its exit status."""
        for f in (self._rfile, self._sock):
            if f is not None:
                f.close()
        self._rfile = self._sock = None
        end_process(self._proc, sig, timeout)
        for f in (self._proc.stdin, self._proc.stdout):
            f.close()
        if self._stderr_text is None:
            self._stderr_text = self.errors()
        self._finalizer()
        return self._proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- control

    def call(self, op, **args):
        """One control request: the operation `op` with its arguments (bytes
        go as lists of ints); returns its result or raises SimError."""
        if self._sock is None:
            raise SimError("the simulator is stopped")
        msg = dict({k: _jsonable(v) for k, v in args.items()}, op=op)
        self._sock.sendall(json.dumps(msg).encode() + b"\n")
        line = self._rfile.readline()
        if not line:
            raise SimError("the simulator closed its control socket")
        reply = json.loads(line)
        if not reply["ok"]:
            raise SimError(reply["error"])
        return reply["result"]

    def requests(self):
        """Every request frame received since the last clear(), as bytes."""
        return [bytes.fromhex(frame) for frame in self.call("requests")]

    def clear(self):
        """Forgets the request frames received so far (see requests())."""
        self.call("clear")

    def fault(self, kind, **params):
        """Misbehave on the next response(s); see vorn_sim.faults for the kinds."""
        self.call("fault", kind=kind, **params)

    def fault_clear(self):
        """Drops every fault still waiting, including those with count=0."""
        self.call("fault_clear")

    def set(self, **state):
        """Model state: req_max, resp_max, serial, counts, can_peer, can_wired, gpio_wires."""
        self.call("set", **state)

    def state(self):
        """The model's settings and the state of every instance, as a dict."""
        return self.call("state")

    def can_inject(self, idx, id, data=b"", **flags):
        """Puts a frame from another node on CAN instance idx's bus."""
        return self.call("can_inject", idx=idx, id=id, data=data, **flags)

    def uart_inject(self, idx, data):
        """Bytes arriving on UART instance idx from the outside world."""
        self.call("uart_inject", idx=idx, data=data)

    def part(self, kind, idx=0, **changes):
        """The state of a memory part ("spi_flash" on SPI idx, "eeprom" on I2C
        idx): its erase and program (flash) or write (EEPROM) counts per
        4 KiB sector or page as {number: count}, busy, faults. `changes`:
        clear_counts=True; faults stay_busy, wel_stuck (flash) and corrupt
        (an address that reads back wrong, None to end it); for the flash
        also sfdp (False: no SFDP table) and jedec (its ID, hex)."""
        state = self.call("part", kind=kind, idx=idx, **changes)
        for key in ("erase_counts", "program_counts", "write_counts"):
            if key in state:
                state[key] = {int(k): v for k, v in state[key].items()}
        return state

    def part_memory(self, kind, offset, length=0, idx=0, data=None):
        """The part's memory from offset (length bytes), after putting `data`
        there first when given (no counts, no time: a part as delivered)."""
        args = {} if data is None else {"data": data}
        return bytes.fromhex(self.call("part_memory", kind=kind, idx=idx, offset=offset,
                                       length=length, **args))

    def log(self):
        """What the simulator reported, e.g. where a replay left its recording."""
        return self.call("log")

    def replay_progress(self):
        """{"device", "served", "total", "difference"} of a replaying simulator."""
        return self.call("replay")


def replaying_bridge(session, device=None, baud=115200, name=None, scope="function"):
    """A pytest fixture: a `vorn.Device` on a vorn-sim that replays `session`.

    In a conftest.py or test module::

        bridge = replaying_bridge("tests/sessions/eeprom.jsonl")

        def test_eeprom(bridge):
            assert bridge.i2c_transceive(0x50, [0x00], 3) == [1, 2, 3]

    `session` is a file recorded with VORN_RECORD (relative to the working
    directory, or absolute); `device` picks one of its devices when it holds
    several. With scope="function" every test gets a fresh replay from the
    start of the recording; with scope="session" one replay serves the whole
    run, so the tests must run in the order they were recorded in. On
    teardown the fixture fails when the requests left the recording (the
    expected and the received request are in the message) or did not use all
    of it.
    """
    import pytest

    @pytest.fixture(name=name, scope=scope)
    def bridge():
        import vorn

        with SimProcess(replay=os.path.abspath(session), device=device) as sim:
            dev = vorn.UARTInterface.get_device(sim.port, baud)
            yield dev
            del dev
            progress = sim.replay_progress()
        if progress["difference"]:
            pytest.fail("the test left the recorded session: " + progress["difference"], pytrace=False)
        if progress["served"] < progress["total"]:
            pytest.fail("the test used %d of the %d recorded exchanges of %s in %s"
                        % (progress["served"], progress["total"], progress["device"], session),
                        pytrace=False)

    return bridge
