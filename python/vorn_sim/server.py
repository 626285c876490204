"""Serves a DeviceModel on a pseudo-terminal, with a control socket for tests.

One single-threaded loop handles the pty master, the control socket, the
timed writes of injected faults and the CAN traffic generator.

The sim keeps its own descriptor of the pty slave open for its whole life:
the master then never reports a hang-up (no EIO loop while no host has the
port open), and the line stays in raw mode between hosts. That descriptor
never sets TIOCEXCL, so a host can still claim the port exclusively. A pty
keeps TIOCEXCL after the host closes, which would refuse the next (non-root)
opener with EBUSY, so the sim watches the slave node with inotify and clears
the flag when a host closes it (a host that clears it itself, TIOCNXCL before
close, avoids the small race with an immediate reopen). A close while a host
still holds its flock on the port was a second program's (root gets past
TIOCEXCL, then finds the lock taken and closes again): the host stays.
"""

import collections
import ctypes
import errno
import fcntl
import json
import os
import signal
import socket
import struct
import sys
import termios
import time

from .faults import FaultQueue, as_bytes
from .model import CAN, RequestFramer
from .wait import default_way, wait

CAN_TRAFFIC_ID = 0x123
RECORD_LIMIT = 100000


def make_raw(fd):
    """8N1, no echo, no translation, no flow control: every byte value passes."""
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
               | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY
               | termios.INPCK | termios.IGNPAR)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag = (cflag & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)) \
        | termios.CS8 | termios.CLOCAL | termios.CREAD
    cc[termios.VMIN], cc[termios.VTIME] = 1, 0
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, ispeed, ospeed, cc])


def make_link(port, link):
    """Points the symbolic link `link` at `port`: made anew, or re-pointed in
    one step if it is a link already (left by a sim that was killed, or one
    that still runs: the newest start wins). Anything else there is refused."""
    if os.path.lexists(link) and not os.path.islink(link):
        raise ValueError("--link %s: it exists and is not a symbolic link" % link)
    temp = "%s.%d.new" % (link, os.getpid())
    try:
        os.symlink(port, temp)
        try:
            os.replace(temp, link)
        except OSError:
            os.unlink(temp)
            raise
    except OSError as e:
        raise ValueError("--link %s: %s" % (link, e.strerror)) from None


def remove_link(port, link):
    """Removes the link unless it points elsewhere by now: a sim started later
    on the same PATH owns it."""
    try:
        if os.readlink(link) == port:
            os.unlink(link)
    except OSError:
        pass


class CloseWatch:
    """inotify on the slave node: tells when some process closes it."""

    IN_CLOSE = 0x00000008 | 0x00000010   # IN_CLOSE_WRITE | IN_CLOSE_NOWRITE

    def __init__(self, path):
        self.fd = -1
        self.path = path
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            if fd >= 0 and libc.inotify_add_watch(fd, path.encode(), self.IN_CLOSE) >= 0:
                self.fd = fd
            elif fd >= 0:
                os.close(fd)
        except (OSError, AttributeError):
            pass                         # no inotify: hosts must clear TIOCEXCL themselves

    def locked(self):
        """True when some process holds a flock on the watched node.

        Read from /proc/locks rather than probed with flock(), which would
        hold the lock for a moment and refuse a host opening just then.
        """
        try:
            st = os.stat(self.path)
            with open("/proc/locks") as f:
                lines = f.read().splitlines()
        except OSError:
            return False                 # no way to tell: every close ends the host
        node = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        # "1: FLOCK  ADVISORY  WRITE 4242 00:1b:6 0 EOF"; waiters have "->" second.
        return any(fields[1:2] == ["FLOCK"] and fields[5:6] == [node]
                   for fields in map(str.split, lines))

    def closed(self):
        """True when close events have arrived since the last call."""
        seen = False
        while self.fd >= 0:
            try:
                seen |= bool(os.read(self.fd, 4096))
            except BlockingIOError:
                break
        return seen

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class ControlClient:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""


class PtyServer:
    def __init__(self, model, control_path=None, can_traffic=None, stop_on_stdin_eof=False, wait_way=None,
                 can_dbc=None, link=None):
        self.model = model
        self.wait_way = wait_way or default_way()
        self.trace = None                    # vorn-sim -v: called with (frame, plan) per request
        self.master, self.keeper = os.openpty()
        make_raw(self.keeper)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self.keeper)
        self.watch = CloseWatch(self.port)
        self.link = None
        self.framer = RequestFramer()
        self.faults = FaultQueue()
        # Request frames for tests; bounded so a long-running demo cannot grow forever.
        self.recorded = collections.deque(maxlen=RECORD_LIMIT if control_path else 0)
        self.pending = collections.deque()   # requests waiting for the device
        self.schedule = []                   # [when, bytes, holds], in answer order
        self.outbuf = bytearray()
        self.can_traffic = can_traffic
        self.traffic_count = 0
        self.next_traffic = None
        if can_traffic is not None:
            if can_traffic <= 0 or not model.instances[CAN]:
                raise ValueError("--can-traffic needs a positive period and a CAN instance")
            model.set(can_peer=True)         # the generator is another node on the bus
            self.next_traffic = time.monotonic() + can_traffic
        self.dbc_traffic = None          # --can-dbc: a database's messages on the bus
        if can_dbc:
            if not model.instances[CAN]:
                raise ValueError("--can-dbc needs a CAN instance")
            from .dbctraffic import DbcTraffic
            self.dbc_traffic = DbcTraffic(can_dbc)
            model.set(can_peer=True)
        self.stop_on_stdin_eof = stop_on_stdin_eof
        self.stopping = False
        self.control_path = control_path
        self.listener = None
        self.clients = {}
        if control_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(control_path)
            self.listener.listen(8)
            self.listener.setblocking(False)
        # Last, so that a bad option leaves no link behind.
        if link:
            make_link(self.port, link)
            self.link = link

    # -- lifecycle

    def close(self):
        if self.link is not None:
            remove_link(self.port, self.link)
            self.link = None
        for client in list(self.clients.values()):
            client.sock.close()
        self.clients.clear()
        if self.listener is not None:
            self.listener.close()
            self.listener = None
            try:
                os.unlink(self.control_path)
            except FileNotFoundError:
                pass
        self.watch.close()
        for fd in (self.master, self.keeper):
            os.close(fd)

    def serve(self, ready=None):
        """Runs until SIGINT (unless ignored from the start)/SIGTERM, a control
        `stop`, or EOF on stdin if asked.

        `ready` is called once the signals are handled, e.g. to announce the port.
        """
        wake_r, wake_w = os.pipe()
        for fd in (wake_r, wake_w):
            os.set_blocking(fd, False)
        old_wakeup = signal.set_wakeup_fd(wake_w)
        # Started with Ctrl-C ignored (`vorn --sim`, a shell's `&`), it stays
        # ignored: the bridge must outlive its host's clean-up after Ctrl-C.
        stops = [signal.SIGTERM]
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            stops.append(signal.SIGINT)
        handlers = {sig: signal.signal(sig, self._on_signal) for sig in stops}
        try:
            if ready is not None:
                ready()
            while not self.stopping:
                self._loop_once(wake_r)
        finally:
            signal.set_wakeup_fd(old_wakeup)
            for sig, handler in handlers.items():
                signal.signal(sig, handler)
            os.close(wake_r)
            os.close(wake_w)

    def _on_signal(self, signum, frame):
        self.stopping = True

    def _loop_once(self, wake_r):
        reads = {self.master, wake_r, *self.clients}
        if self.watch.fd >= 0:
            reads.add(self.watch.fd)
        if self.listener is not None:
            reads.add(self.listener.fileno())
        if self.stop_on_stdin_eof:
            reads.add(sys.stdin.fileno())
        ready, _ = wait(self.wait_way, reads, {self.master} if self.outbuf else set(), self._timeout_ms())
        if wake_r in ready:
            os.read(wake_r, 512)
        if self.stop_on_stdin_eof and sys.stdin.fileno() in ready:
            if not os.read(sys.stdin.fileno(), 512):
                self.stopping = True
        # Close events first: they happened before any data a new host sent.
        if self.watch.closed() and not self.watch.locked():
            self._host_closed()
        if self.master in ready:
            self._read_master()
        if self.listener is not None and self.listener.fileno() in ready:
            self._accept()
        for fd in [fd for fd in self.clients if fd in ready]:
            self._serve_client(fd)
        self._run()

    def _timeout_ms(self):
        times = [entry[0] for entry in self.schedule[:1]]
        if self.next_traffic is not None:
            times.append(self.next_traffic)
        if self.dbc_traffic is not None:
            times.append(self.dbc_traffic.next_due())
        if not times:
            return None
        return max(0, int((min(times) - time.monotonic()) * 1000) + 1)

    # -- the serial side

    def _host_closed(self):
        try:
            fcntl.ioctl(self.keeper, termios.TIOCNXCL)
        except OSError:
            pass
        # Whatever the last host left half-sent or unanswered dies with it.
        closed = getattr(self.model, "host_closed", None)
        if closed is not None:
            closed()
        self.framer.reset()
        self.pending.clear()
        self.schedule.clear()
        self.outbuf.clear()

    def _read_master(self):
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            time.sleep(0.02)             # nobody on the slave side: wait, do not spin
            return
        for frame in self.framer.feed(data):
            self.recorded.append(frame)
            self.pending.append(frame)

    def _run(self):
        """Sends what is due, runs waiting requests, produces CAN traffic."""
        while True:
            now = time.monotonic()
            while self.schedule and self.schedule[0][0] <= now:
                self._send(self.schedule.pop(0)[1])
            if not self.pending or any(entry[2] for entry in self.schedule):
                break                    # idle, or busy answering an earlier request
            frame = self.pending.popleft()
            response = self.model.handle(frame)
            fault = self.faults.take(frame)
            plan = fault.plan(response) if fault else [(0.0, response)]
            if self.trace is not None:
                self.trace(frame, plan)
            self._queue(now, plan, bool(fault and fault.holds))
        if self.next_traffic is not None and self.next_traffic <= time.monotonic():
            self.model.can_inject(0, CAN_TRAFFIC_ID,
                                  struct.pack("<I", self.traffic_count & 0xFFFFFFFF) + b"VORN")
            self.traffic_count += 1
            self.next_traffic += self.can_traffic
        if self.dbc_traffic is not None:
            self.dbc_traffic.run(self.model, time.monotonic())
        if self.outbuf:
            self._write_out()

    def _queue(self, now, plan, holds):
        """Answers go out in the order of their requests: none before the
        last one already waiting, however soon it is due itself."""
        last = self.schedule[-1][0] if self.schedule else now
        for dt, data in plan:
            last = max(last, now + dt)
            self.schedule.append([last, data, holds])

    def _send(self, data):
        """One write per response; what the pty cannot take yet follows later."""
        self.outbuf += data
        self._write_out()

    def _write_out(self):
        try:
            n = os.write(self.master, self.outbuf)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            n = len(self.outbuf)         # nobody listening: the bytes are lost
        del self.outbuf[:n]

    # -- the control socket: one JSON object per line each way

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except BlockingIOError:
            return
        sock.setblocking(False)
        self.clients[sock.fileno()] = ControlClient(sock)

    def _serve_client(self, fd):
        client = self.clients[fd]
        try:
            data = client.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            client.sock.close()
            del self.clients[fd]
            return
        client.buf += data
        while b"\n" in client.buf:
            line, client.buf = client.buf.split(b"\n", 1)
            reply = self._control(line)
            client.sock.setblocking(True)
            try:
                client.sock.sendall(json.dumps(reply).encode() + b"\n")
            except OSError:
                pass
            finally:
                client.sock.setblocking(False)

    def _control(self, line):
        try:
            req = json.loads(line)
            op = req.pop("op")
            result = self._op(op, req)
        except Exception as e:           # a bad control request must not stop the device
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        return {"ok": True, "result": result}

    def _op(self, op, args):
        if op == "ping":
            return "pong"
        if op == "requests":
            return [frame.hex() for frame in self.recorded]
        if op == "clear":
            self.recorded.clear()
            return None
        if op == "fault":
            self.faults.add(args.pop("kind"), **args)
            return None
        if op == "fault_clear":
            self.faults.clear()
            return None
        if op == "set":
            self.model.set(**args)
            return None
        if op == "state":
            return self.model.state()
        if op == "can_inject":
            if "data" in args:
                args["data"] = as_bytes(args["data"])
            return self.model.can_inject(**args)
        if op == "uart_inject":
            self.model.uart_inject(args["idx"], as_bytes(args["data"]))
            return None
        if op == "part":
            part = self.model.part(args.pop("kind"), args.pop("idx", 0))
            part.control(**args)
            return part.state()
        if op == "part_memory":
            part = self.model.part(args["kind"], args.get("idx", 0))
            offset = int(args["offset"])
            if not 0 <= offset <= len(part.mem):
                raise ValueError("offset 0x%x is outside the part" % offset)
            if "data" in args:
                data = as_bytes(args["data"])
                part.mem[offset:offset + len(data)] = data[:len(part.mem) - offset]
            return part.mem[offset:offset + int(args.get("length", 0))].hex()
        if op == "log":
            return list(getattr(self.model, "messages", ()))
        if op == "replay":
            if not hasattr(self.model, "progress"):
                raise ValueError("not replaying a session")
            return self.model.progress()
        if op == "stop":
            self.stopping = True
            return None
        raise ValueError("unknown op %r" % (op,))
