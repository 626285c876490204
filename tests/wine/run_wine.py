"""Runs the Windows serial test program under Wine against native peers on ptys.

    .venv/bin/python tests/wine/run_wine.py EXE [CASE...]     (or: make test-wine)
    .venv/bin/python tests/wine/run_wine.py --wait-cpu N EXE  N silent waits, their CPU as JSON

Makes a private Wine prefix in a temporary directory (removed at the end),
maps COM5 and COM12 to two ptys and plays the device on their master sides,
and behind a TCP server on 127.0.0.1 for socket://HOST:PORT ("TCP").
The program asks for the device's misbehaviour on its stdout ("@peer PORT VERB
ARGS") and reads the answer on its stdin. Headless: WINEDEBUG=-all and no
display. At the end only this prefix's wineserver is stopped (wineserver -k).
Exit status: the program's (0 when every case passed or was skipped).
"""
import argparse
import contextlib
import fcntl
import glob
import json
import os
import pty
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

# One- and two-digit names. Wine maps the machine's own /dev/ttyS* to com1..
# at every start, skipping numbers reserved in HKLM\Software\Wine\Ports.
PORTS = ("COM5", "COM12")
RUN_LIMIT_S = 180  # the whole program (about 15 s); a hung case must not hang the stage


def wine_tools():
    wine = os.environ.get("WINE") or shutil.which("wine64") or (
        "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine"))
    server = os.environ.get("WINESERVER") or shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
    if not wine or not os.access(server, os.X_OK):
        sys.exit("run_wine: wine not found (Debian: apt-get install wine wine64)")
    return wine, server


def frame(payload=b"", retcode=0, length=None):
    return struct.pack("<hH", retcode, len(payload) if length is None else length) + payload


class Peer:
    """The device on the master side of one pty, served by a thread of this
    Linux process; the program under test runs in Wine's."""

    RATES = {getattr(termios, "B%d" % r): r for r in
             (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600,
              1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000)
             if hasattr(termios, "B%d" % r)}

    def __init__(self):
        self.master, self.slave = pty.openpty()  # the slave stays open here: see termios and stall
        self.path = os.ttyname(self.slave)
        self.found = termios.tcgetattr(self.slave)  # put back at every case's start
        self.lock = threading.Lock()
        self.received = 0
        self.sender = None
        self.reset()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reset(self):
        # A pty whose master side has hung up takes no settings; the next
        # case that needs it renews it.
        with contextlib.suppress(termios.error):
            termios.tcsetattr(self.slave, termios.TCSANOW, self.found)
        with self.lock:
            self.limits = (128, 128)
            self.pending = []  # behaviours for the next requests
            self.stalled = False
            self.buf = b""

    def close(self):
        self.hang_up()
        os.close(self.slave)

    def hang_up(self):
        self.stop.set()
        self.thread.join(5)
        with self.lock:
            if self.master is not None:
                os.close(self.master)
                self.master = None

    # --- the device ---------------------------------------------------------

    def serve(self):
        while not self.stop.is_set():
            with self.lock:
                stalled = self.stalled
            if stalled:
                time.sleep(0.02)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:  # no slave open at the moment
                time.sleep(0.02)
                continue
            with self.lock:
                self.received += len(data)
                self.buf += data
                requests = []
                while len(self.buf) >= 8:
                    fn, n = struct.unpack_from("<HH", self.buf, 4)
                    if len(self.buf) < 8 + n:
                        break
                    requests.append((fn, self.buf[8:8 + n]))
                    self.buf = self.buf[8 + n:]
            for fn, payload in requests:
                self.answer(fn, payload)

    def answer(self, fn, payload):
        with self.lock:
            behaviour = self.pending.pop(0) if self.pending else ("normal",)
            req_max, resp_max = self.limits
        kind = behaviour[0]
        if kind == "silent":
            return
        if kind == "hang-up":
            self.send(bytes(behaviour[1]))
            time.sleep(0.05)
            self.stop.set()
            with self.lock:
                os.close(self.master)
                self.master = None
            return
        if kind == "status":
            retcode, length, sent = behaviour[1:]
            self.send(frame(bytes(4 for _ in range(sent)), retcode, length))
            return
        if fn == 3:
            out = struct.pack("<H", req_max)
        elif fn == 4:
            out = struct.pack("<H", resp_max)
        elif fn == 5:
            out = payload[::-1]
        else:
            out = payload
        if kind == "split":
            whole, at = frame(out), 0
            for n in behaviour[1]:
                time.sleep(0.02)
                self.send(whole[at:at + n])
                at += n
            self.send(whole[at:])
        elif kind == "slow-payload":
            # The header in time, the payload past the 2 s deadline.
            def late():
                time.sleep(1.5)
                self.send(frame(b"", 0, 3))
                time.sleep(0.6)
                self.send(b"abc")
            self.sender = threading.Thread(target=late)
            self.sender.start()
        elif kind == "duplicate":
            self.send(frame(out) * 2)
        elif kind == "noise":
            self.send(frame(out) + frame(b"", 5))
        else:
            self.send(frame(out))

    def send(self, data):
        while data:
            data = data[os.write(self.master, data):]

    def queued_at_host(self, n):
        """Waits until n bytes sent by the device sit unread at the host."""
        until = time.monotonic() + 2
        while time.monotonic() < until:
            if struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0] >= n:
                return True
            time.sleep(0.005)
        return False

    # --- the program's requests ---------------------------------------------

    def termios(self):
        iflag, oflag, cflag, lflag, _, ospeed, _ = termios.tcgetattr(self.slave)
        wrong = [name for name, flags, bit in (
            ("IXON", iflag, termios.IXON), ("IXOFF", iflag, termios.IXOFF), ("IXANY", iflag, termios.IXANY),
            ("ICRNL", iflag, termios.ICRNL), ("INLCR", iflag, termios.INLCR), ("IGNCR", iflag, termios.IGNCR),
            ("ISTRIP", iflag, termios.ISTRIP), ("PARMRK", iflag, termios.PARMRK),
            ("OPOST", oflag, termios.OPOST), ("ICANON", lflag, termios.ICANON), ("ECHO", lflag, termios.ECHO),
            ("ISIG", lflag, termios.ISIG), ("IEXTEN", lflag, termios.IEXTEN),
            ("PARENB", cflag, termios.PARENB), ("CSTOPB", cflag, termios.CSTOPB),
            ("CRTSCTS", cflag, termios.CRTSCTS)) if flags & bit]
        if cflag & termios.CSIZE != termios.CS8:
            wrong.append("not CS8")
        if not cflag & termios.CREAD:
            wrong.append("no CREAD")
        if wrong:
            raise ValueError("tty has " + " ".join(wrong))
        return str(self.RATES.get(ospeed, "other"))

    # What a DCB says of a line: rate, data bits, parity, stop bits, flow control.
    LINE_FLAGS = (("PARENB", "cflag"), ("PARODD", "cflag"), ("CSTOPB", "cflag"), ("CRTSCTS", "cflag"),
                  ("IXON", "iflag"), ("IXOFF", "iflag"))

    def line(self):
        iflag, _, cflag, _, _, ospeed, _ = termios.tcgetattr(self.slave)
        flags = {"iflag": iflag, "cflag": cflag}
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        on = [name for name, word in self.LINE_FLAGS if flags[word] & getattr(termios, name)]
        return "%s/%d/%s" % (self.RATES.get(ospeed, "other"), size, ",".join(on) or "-")

    def set_line(self):
        """9600 baud, 2 stop bits, XON/XOFF: all of it unlike the line an
        opening sets. (7 data bits and even parity are asked for too, but a
        pty keeps 8 bits without parity whatever it is told.)"""
        attrs = termios.tcgetattr(self.slave)
        attrs[0] |= termios.IXON | termios.IXOFF
        attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARODD)) | termios.CS7 | termios.PARENB | termios.CSTOPB
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def holders(self):
        """Descriptors of this pty that other processes hold (the Wine
        program and its wineserver)."""
        n = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            with contextlib.suppress(OSError):
                for fd in os.listdir("/proc/%s/fd" % pid):
                    with contextlib.suppress(OSError):
                        n += os.readlink("/proc/%s/fd/%s" % (pid, fd)) == self.path
        return str(n)

    def stall(self):
        """Stops reading and fills the host-to-device queue up, from the
        slave descriptor held here."""
        with self.lock:
            self.stalled = True
        time.sleep(0.1)  # the serving thread has seen it
        flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        fcntl.fcntl(self.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            # The kernel moves queued bytes on to the master's read buffer
            # a little later, which frees room again: full means still full
            # after a pause.
            while True:
                try:
                    while True:
                        os.write(self.slave, b"\0" * 4096)
                except BlockingIOError:
                    pass
                time.sleep(0.05)
                try:
                    os.write(self.slave, b"\0")
                except BlockingIOError:
                    break
        finally:
            fcntl.fcntl(self.slave, fcntl.F_SETFL, flags)

    def resume(self):
        """Throws away everything the host sent meanwhile and serves again."""
        while True:
            if not select.select([self.master], [], [], 0.2)[0]:
                break
            os.read(self.master, 65536)
        with self.lock:
            self.buf = b""
            self.stalled = False

    def handle(self, verb, args):
        if verb == "limits":
            with self.lock:
                self.limits = (int(args[0]), int(args[1]))
        elif verb == "next":
            kind = args[0]
            if kind == "status":
                behaviour = ("status", int(args[1]), int(args[2]), int(args[3]))
            elif kind == "split":
                behaviour = ("split", [int(n) for n in args[1].split(",")])
            else:
                behaviour = (kind,)
            with self.lock:
                self.pending.append(behaviour)
        elif verb == "bytes":
            with self.lock:
                return str(self.received)
        elif verb == "holders":
            return self.holders()
        elif verb == "termios":
            return self.termios()
        elif verb == "line":
            return self.line()
        elif verb == "set-line":
            self.set_line()
        elif verb == "send-late":
            self.send(frame(b"late"))
            if not self.queued_at_host(8):
                raise ValueError("the late answer never reached the host's queue")
        elif verb == "stray":
            stray = frame(b"stray") + b"\xff\x00\x01"
            self.send(stray)
            if not self.queued_at_host(len(stray)):
                raise ValueError("the stray bytes never reached the host's queue")
        elif verb == "settle":
            if self.sender:
                self.sender.join()
            if not self.queued_at_host(3):
                raise ValueError("the late payload never reached the host's queue")
        elif verb == "hang-up":
            if args[0] == "now":
                self.hang_up()
            else:
                with self.lock:
                    self.pending.append(("hang-up", int(args[1])))
        elif verb == "stall":
            self.stall()
        elif verb == "resume":
            self.resume()
        else:
            raise ValueError("unknown request " + verb)
        return ""


class TcpPeer:
    """The device behind a TCP server, as vorn-serve presents one: the
    program reaches it as socket://ADDRESS. Each connection is served by a
    thread of its own; "busy" refuses the next connection as a full server
    does, "hang-up" closes the connections after their next request, "flood"
    has the next connection send without pause once it has answered the
    limits asked on opening."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.busy = False
        self.hang_up = False
        self.flood = False
        self.threads = []
        threading.Thread(target=self.accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.busy = self.hang_up = self.flood = False

    def close(self):
        self.listener.close()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                busy, self.busy = self.busy, False
                flood, self.flood = self.flood, False
            if busy:
                conn.sendall(frame(b"the bridge is busy: test peer", -0x8000))
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(2)
                with contextlib.suppress(OSError):
                    conn.recv(100)
                conn.close()
                continue
            threading.Thread(target=self.serve, args=(conn, flood), daemon=True).start()

    def serve(self, conn, flood=False):
        buf = b""
        answered = 0
        with conn:
            while True:
                if flood and answered >= 2:
                    junk = bytes(range(256)) * 256
                    with contextlib.suppress(OSError):
                        while True:
                            conn.sendall(junk)
                    return
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                while len(buf) >= 8:
                    fn, n = struct.unpack_from("<HH", buf, 4)
                    if len(buf) < 8 + n:
                        break
                    payload, buf = buf[8:8 + n], buf[8 + n:]
                    with self.lock:
                        if self.hang_up:
                            return
                    out = struct.pack("<H", 128) if fn in (3, 4) else payload[::-1] if fn == 5 else payload
                    conn.sendall(frame(out))
                    answered += 1

    def handle(self, verb, args):
        if verb == "address":
            return self.address
        with self.lock:
            if verb == "busy":
                self.busy = True
            elif verb == "hang-up":
                self.hang_up = True
            elif verb == "flood":
                self.flood = True
            else:
                raise ValueError("unknown request " + verb)
        return ""


def reserve_ports(prefix, paths):
    """Enters the ports in HKLM\\Software\\Wine\\Ports of the prefix, whose
    wineserver is down, so that Wine's own mapping leaves them alone."""
    reg = os.path.join(prefix, "system.reg")
    with open(reg) as f:
        lines = f.read().split("\n")
    values = ['"%s"="%s"' % (name, path) for name, path in paths.items()]
    head = next((i for i, line in enumerate(lines) if line.startswith("[Software\\\\Wine\\\\Ports]")), None)
    if head is None:
        lines += ["", "[Software\\\\Wine\\\\Ports] %d" % time.time()] + values
    else:
        at = head + 1 + (lines[head + 1].startswith("#time=") if head + 1 < len(lines) else 0)
        lines[at:at] = values
    with open(reg, "w") as f:
        f.write("\n".join(lines))


def map_port(prefix, name, peer):
    """Points COMn at the peer's pty; Wine follows the link at every open."""
    link = os.path.join(prefix, "dosdevices", name.lower())
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(peer.path, link)


def remove_server_dir(prefix):
    """The stopped wineserver leaves its socket directory behind, named after
    the prefix's device and inode, in a /tmp/wine-XXXXXX of its own."""
    st = os.stat(prefix)
    for d in glob.glob("/tmp/wine-*/server-%x-%x" % (st.st_dev, st.st_ino)):
        shutil.rmtree(d, ignore_errors=True)
        with contextlib.suppress(OSError):
            os.rmdir(os.path.dirname(d))  # only when empty


@contextlib.contextmanager
def wine_prefix():
    """A fresh prefix with COM5 and COM12 on ptys; yields (env, peers)."""
    wine, server = wine_tools()
    prefix = tempfile.mkdtemp(prefix="vorn-wine-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d")
    peers = {}
    try:
        t = time.monotonic()
        subprocess.run([wine, "wineboot", "-i"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([server, "-w"], env=env, timeout=60)
        print("run_wine: prefix %s made in %.1f s" % (prefix, time.monotonic() - t), flush=True)
        for name in PORTS:
            peers[name] = Peer()
        reserve_ports(prefix, {name: p.path for name, p in peers.items()})
        # Wine makes these links from the registry when it starts; made here
        # too, they are in place before the program's first open.
        for name, p in peers.items():
            map_port(prefix, name, p)
        peers["TCP"] = TcpPeer()
        yield wine, env, peers
    finally:
        subprocess.run([server, "-k"], env=env, timeout=60, stderr=subprocess.DEVNULL)
        for p in peers.values():
            p.close()
        remove_server_dir(prefix)
        shutil.rmtree(prefix, ignore_errors=True)


def wine_pids(prefix, exe_name):
    """The program's process and the prefix's wineserver. Found by their
    environment, which Wine later overwrites in the program's process."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() + b"\0" not in f.read():
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if exe_name.encode() in cmd or b"wineserver" in cmd:
            pids.append(pid)
    return pids


def cpu_seconds(pids):
    """CPU time of every thread of the processes, in nanoseconds' resolution
    (schedstat; /proc/PID/stat counts 10 ms ticks)."""
    total = 0
    for pid in pids:
        for task in os.listdir("/proc/%s/task" % pid):
            with contextlib.suppress(OSError), open("/proc/%s/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    return total / 1e9


def run(exe, args, wait_cpu=False):
    with wine_prefix() as (wine, env, peers):
        started = time.monotonic()
        proc = subprocess.Popen([wine, exe, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, errors="backslashreplace", bufsize=1)
        expired = threading.Event()

        def expire():
            expired.set()
            proc.kill()
        timer = threading.Timer(RUN_LIMIT_S, expire)
        timer.start()
        marks = []  # (wall, CPU) at each "@wait start" and "@wait end"
        case = None
        results = {"PASS": 0, "FAIL": 0, "SKIP": 0}
        try:
            for line in proc.stdout:
                line = line.rstrip("\r\n")
                if line.startswith("@peer "):
                    _, port, verb, *rest = line.split(" ")
                    try:
                        answer = ""
                        if verb == "reset":
                            for p in peers.values():
                                p.reset()
                        elif verb == "renew":  # a new pty behind the port
                            peers[port].close()
                            peers[port] = Peer()
                            map_port(env["WINEPREFIX"], port, peers[port])
                        else:
                            answer = peers[port].handle(verb, rest)
                        reply = "ok " + answer if answer else "ok"
                    except (ValueError, KeyError, OSError) as e:
                        reply = "error %s" % e
                    proc.stdin.write(reply + "\n")
                    proc.stdin.flush()
                elif line.startswith("@case "):
                    case = line[6:]
                elif line.startswith("@wait "):
                    if not marks:
                        pids = wine_pids(env["WINEPREFIX"], os.path.basename(exe))
                    marks.append((time.monotonic(), cpu_seconds(pids)))
                else:
                    verdict = line.split(" ", 1)[0]
                    if verdict in results:
                        results[verdict] += 1
                    print(line, flush=True)
            status = proc.wait()
        finally:
            timer.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if expired.is_set():
            print("run_wine: the program did not finish within %d s, in case %s" % (RUN_LIMIT_S, case), flush=True)
        if wait_cpu and status == 0:
            waits = [(w1 - w0, c1 - c0) for (w0, c0), (w1, c1) in zip(marks[::2], marks[1::2])]
            print(json.dumps({"processes": len(pids), "wall_s": [round(w, 3) for w, _ in waits],
                              "cpu_pct": [round(100 * c / w, 2) for w, c in waits]}), flush=True)
        print("run_wine: the program ran %.1f s, exit status %d" % (time.monotonic() - started, status),
              flush=True)
        if any(results.values()):
            # The closing line test runners print, for the test summary.
            failed = results["FAIL"] or int(status != 0)
            print("wine: %d passed, %d failed, %d skipped" % (results["PASS"], failed, results["SKIP"]),
                  flush=True)
        return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wait-cpu", type=int, metavar="N",
                        help="N calls to a silent device; print the CPU of the program and its wineserver")
    parser.add_argument("exe")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    t = time.monotonic()
    wait = ["--wait", str(args.wait_cpu)] if args.wait_cpu else args.cases
    status = run(os.path.abspath(args.exe), wait, bool(args.wait_cpu))
    print("run_wine: %.1f s in all" % (time.monotonic() - t), flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
