"""Benchmarks of vorn against the limit of this machine and the alternatives.

    .venv/bin/python bench/bench.py [--quick]      (or: make bench)

Builds its native helpers into build/bench (the pty peer, the C and libusb
clients, the C++ instruction-count driver over a Release vorn_core), then runs
every comparison side by side: in each round every contender runs the same
number of exchanges, the order rotates from round to round, and the figures
are medians over the rounds; ratios are the medians of the per-round ratios.
Prints one table, also written to build/bench/last.txt. Asserts nothing: the
machine may be shared, which the load line at the end shows.
"""
import argparse
import contextlib
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time


import vorn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.join(ROOT, "bench")
OUT = os.path.join(ROOT, "build", "bench")
VENV_BIN = os.path.dirname(sys.executable)


def exe(name):
    return os.path.join(OUT, name)


# --- native helpers ----------------------------------------------------------

def sh(*cmd, **kw):
    subprocess.run(cmd, check=True, cwd=ROOT, **kw)


CFLAGS = ["-O2", "-Wall", "-Wextra", "-Werror"]


def build_peer():
    os.makedirs(OUT, exist_ok=True)
    sh("gcc", *CFLAGS, "-o", exe("peer"), "bench/peer.c")


def build():
    build_peer()
    usb = subprocess.run(["pkg-config", "--cflags", "--libs", "libusb-1.0"], capture_output=True,
                         text=True, check=True).stdout.split()
    sh("gcc", *CFLAGS, "-o", exe("limit"), "bench/limit.c")
    sh("gcc", *CFLAGS, "-o", exe("tcp_rtt"), "bench/tcp_rtt.c")
    sh("gcc", *CFLAGS, "-o", exe("usb_limit"), "bench/usb_limit.c", *usb)
    # The wheel's own build type, so the C++ counts match the module's code.
    sh(os.path.join(VENV_BIN, "cmake"), "-S", ".", "-B", OUT, "-G", "Ninja",
       "-DCMAKE_MAKE_PROGRAM=" + os.path.join(VENV_BIN, "ninja"), "-DCMAKE_BUILD_TYPE=Release",
       "-DVORN_WERROR=ON", stdout=subprocess.DEVNULL)
    sh(os.path.join(VENV_BIN, "cmake"), "--build", OUT, "-j2", "--target", "vorn_core",
       stdout=subprocess.DEVNULL)
    sh("g++", "-std=c++20", *CFLAGS, "-Iinclude", "-o", exe("instr"), "bench/instr.cpp",
       os.path.join(OUT, "libvorn_core.a"), *usb)


NO_OBSERVER = os.path.join(OUT, "no-observer")


def build_without_observer():
    """The module and the C++ driver once more, with the exchange observer
    left out (VORN_EXCHANGE_OBSERVER=OFF), in build/bench/no-observer."""
    pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    sh(os.path.join(VENV_BIN, "cmake"), "-S", ".", "-B", NO_OBSERVER, "-G", "Ninja",
       "-DCMAKE_MAKE_PROGRAM=" + os.path.join(VENV_BIN, "ninja"), "-DCMAKE_BUILD_TYPE=Release",
       "-DVORN_WERROR=ON", "-DVORN_EXCHANGE_OBSERVER=OFF", "-DVORN_BUILD_PYTHON=ON",
       "-DPython_EXECUTABLE=" + sys.executable, "-Dpybind11_DIR=" + pybind11_dir, stdout=subprocess.DEVNULL)
    sh(os.path.join(VENV_BIN, "cmake"), "--build", NO_OBSERVER, "-j" + os.environ.get("JOBS", "2"),
       "--target", "vorn", "vorn_core", stdout=subprocess.DEVNULL)
    usb = subprocess.run(["pkg-config", "--libs", "libusb-1.0"], capture_output=True, text=True,
                         check=True).stdout.split()
    sh("g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-Iinclude", "-o", exe("instr_no_observer"),
       "bench/instr.cpp", os.path.join(NO_OBSERVER, "libvorn_core.a"), *usb)


@contextlib.contextmanager
def peer(*options):
    """A native echo peer on a fresh pty; yields the slave path."""
    proc = subprocess.Popen([exe("peer"), *options], stdout=subprocess.PIPE, text=True)
    try:
        yield proc.stdout.readline().strip()
    finally:
        proc.terminate()
        proc.wait(5)


# --- contenders --------------------------------------------------------------

def c_limit(port, size, spi=False, lib=False):
    def run(count):
        cmd = [exe("limit"), port, str(count), str(size)] + (["spi"] if spi else []) + (["lib"] if lib else [])
        return float(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
    return run


def timed(call, arg):
    def run(count):
        for _ in range(20):
            call(arg)
        t0 = time.perf_counter()
        for _ in range(count):
            call(arg)
        return time.perf_counter() - t0
    return run


class PySerialClient:
    """What a user would write without vorn: pyserial and struct."""
    HEADER = struct.Struct("<HHHH")
    RESPONSE = struct.Struct("<hH")

    def __init__(self, port):
        import serial   # pyserial: a test requirement, which bench/rack.py does without

        self.ser = serial.Serial(port, 115200, timeout=2)

    def custom(self, data):
        payload = bytes(data)
        self.ser.write(self.HEADER.pack(0, 0, 5, len(payload)) + payload)
        retcode, n = self.RESPONSE.unpack(self.ser.read(4))
        if retcode:
            raise RuntimeError("bad response %d" % retcode)
        body = self.ser.read(n)
        if len(body) != n:
            raise RuntimeError("timeout")
        return list(body)


def side_by_side(contenders, rounds, seconds=0.25):
    """Seconds per exchange of each contender, one list entry per round.
    Every contender runs the same count, sized from the first one."""
    first = next(iter(contenders.values()))
    probe = first(30) / 30
    count = max(20, int(seconds / probe))
    names = list(contenders)
    per = {n: [] for n in names}
    for r in range(rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            per[n].append(contenders[n](count) / count)
    return per


def paired_ratio(per, num, den):
    """Median over rounds of speed(num) / speed(den)."""
    return statistics.median(d / n for n, d in zip(per[num], per[den]))


# --- the table ---------------------------------------------------------------

ROWS = []


def row(section, what, vorn_fig, ref_fig="", ratio=None, target=None, higher=True):
    verdict = ""
    if ratio is not None and target is not None:
        verdict = "yes" if (ratio >= target if higher else ratio <= target) else "NO"
    ROWS.append((section, what, vorn_fig, ref_fig,
                 "" if ratio is None else "%.2f" % ratio,
                 "" if target is None else ("%s %.2f" % (">=" if higher else "<=", target)), verdict))


def print_table(notes):
    head = ("#", "measure", "vorn", "reference", "ratio", "target", "met")
    widths = [max(len(str(r[i])) for r in ROWS + [head]) for i in range(len(head))]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(head, widths))]
    lines.append("  ".join("-" * w for w in widths))
    last = None
    for r in ROWS:
        if last is not None and r[0] != last:
            lines.append("")
        last = r[0]
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    text = "\n".join(lines + [""] + notes)
    print(text)
    with open(os.path.join(OUT, "last.txt"), "w") as f:
        f.write(text + "\n")


def rate(seconds):
    return "%.0f ex/s" % (1 / seconds)


def mbps(size, seconds):
    return "%.1f MB/s" % (size / seconds / 1e6)


# --- sections ----------------------------------------------------------------

def round_trips(ports, rounds, where):
    dev = vorn.UARTInterface.get_device(ports["vorn"], 115200)
    client = PySerialClient(ports["pyserial"])
    data = list(range(16))
    per = side_by_side({"vorn": timed(dev.custom, data), "limit": c_limit(ports["limit"], 16),
                        "pyserial": timed(client.custom, data),
                        "lib": c_limit(ports["limit"], 16, lib=True)}, rounds)
    med = {n: statistics.median(v) for n, v in per.items()}
    # Where the distance to the limit lies: the transport's system calls, or the host.
    row(1, "pty 16 B, %s: C with the library's syscalls / C limit" % where, rate(med["lib"]), rate(med["limit"]),
        paired_ratio(per, "lib", "limit"))
    row(1, "pty 16 B custom, %s: vorn / C with the library's syscalls" % where, rate(med["vorn"]), rate(med["lib"]),
        paired_ratio(per, "vorn", "lib"))
    row(1, "pty 16 B custom, %s: vorn / C limit" % where, rate(med["vorn"]), rate(med["limit"]),
        paired_ratio(per, "vorn", "limit"), 0.9)
    row(1, "pty 16 B custom, %s: vorn / pyserial" % where, rate(med["vorn"]), rate(med["pyserial"]),
        paired_ratio(per, "vorn", "pyserial"), 1.0)
    per = side_by_side({"vorn": timed(dev.echo, "0123456789abcdef"),
                        "limit": c_limit(ports["limit"], 16)}, rounds)
    row(1, "pty 16 B echo (str), %s: vorn / C limit" % where, rate(statistics.median(per["vorn"])),
        rate(statistics.median(per["limit"])), paired_ratio(per, "vorn", "limit"), 0.9)
    client.ser.close()


def large_payloads(ports, rounds, where):
    dev = vorn.UARTInterface.get_device(ports["vorn"], 115200)
    for size in (4096, 65535):
        data = [i * 7 & 0xFF for i in range(size)]
        for name, call, spi in (("custom", dev.custom, False), ("spi_transceive", dev.spi_transceive, True)):
            per = side_by_side({"vorn": timed(call, data), "limit": c_limit(ports["limit"], size, spi)},
                               rounds)
            row(2, "pty %d B %s (list), %s: vorn / C limit" % (size, name, where),
                mbps(size, statistics.median(per["vorn"])), mbps(size, statistics.median(per["limit"])),
                paired_ratio(per, "vorn", "limit"), 0.8 if size == 4096 else None)


class ListSubclass(list):
    """Takes pybind11's generic sequence path: the reference for the fast one."""


def conversion_costs(reps=15):
    """ns per byte of the conversions alone, through CANMessage's data field
    (constructor: sequence -> byte vector; getter: byte vector -> list), as
    the difference between 65536 and 16 bytes."""
    big, small = 65536, 16

    def per_byte(make, loops=20):
        def once(n):
            arg = make(n)
            t0 = time.perf_counter()
            for _ in range(loops):
                arg()
            return (time.perf_counter() - t0) / loops
        samples = [(once(big) - once(small)) / (big - small) for _ in range(reps)]
        return statistics.median(samples) * 1e9

    def load(kind):
        def make(n):
            data = kind(i & 0xFF for i in range(n))
            return lambda: vorn.CANMessage(1, data)
        return make

    def cast(n):
        msg = vorn.CANMessage(1, [i & 0xFF for i in range(n)])
        return lambda: msg.data

    generic = per_byte(load(ListSubclass))
    fast = per_byte(load(list))
    row(2, "in: list -> bytes (ns/B): vs list subclass (generic)", "%.2f ns/B" % fast, "%.2f ns/B" % generic,
        generic / fast)
    row(2, "in: tuple -> bytes (ns/B)", "%.2f ns/B" % per_byte(load(tuple)))
    row(2, "in: bytearray -> bytes (ns/B)", "%.3f ns/B" % per_byte(load(bytearray)))
    row(2, "out: bytes -> list (ns/B)", "%.2f ns/B" % per_byte(cast))


def cpu_share(call, arg, expect_error):
    c0, w0 = time.process_time(), time.monotonic()
    try:
        call(arg)
        if expect_error:
            raise AssertionError("the peer answered")
    except RuntimeError as e:
        if not expect_error or str(e) != "UART timeout":
            raise
    return (time.process_time() - c0) / (time.monotonic() - w0) * 100


def waiting(reps):
    data = list(range(16))
    with peer("--delay-ms", "1000") as port:
        dev = vorn.UARTInterface.get_device(port, 115200)
        worst = max(cpu_share(dev.custom, data, False) for _ in range(reps))
        row(3, "device answers after 1 s: CPU, % of a core", "%.2f %%" % worst, "", worst, 1.0, higher=False)
    with peer("--drop") as port:
        dev = vorn.UARTInterface.get_device(port, 115200)
        worst = max(cpu_share(dev.custom, data, True) for _ in range(reps))
        row(3, "never answers (2 s deadline): CPU, % of a core", "%.2f %%" % worst, "", worst, 1.0,
            higher=False)


WINE_EXE = os.path.join(ROOT, "build", "mingw", "tests", "wine", "vorn_wine_serial.exe")


def wine_waiting(reps, exe):
    """The Win32 serial layer under Wine (tests/wine/run_wine.py, which makes
    its own prefix): CPU of the program and its wineserver while a call waits
    for a device that never answers."""
    what = "Wine, never answers (2 s deadline): CPU of program + wineserver, % of a core"
    if not os.path.exists(exe):
        row(3, what, "not built (make check-mingw)")
        return
    out = subprocess.run([sys.executable, "tests/wine/run_wine.py", "--wait-cpu", str(reps), exe], cwd=ROOT,
                         capture_output=True, text=True)
    figures = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode or not figures:
        row(3, what, "failed: " + (out.stdout + out.stderr).strip().splitlines()[-1])
        return
    worst = max(figures[0]["cpu_pct"])
    row(3, what, "%.2f %%" % worst, "", worst, 1.0, higher=False)


def usb(rounds, count):
    out = subprocess.run([sys.executable, "tests/usb/with_sim.py", "--", sys.executable, "bench/usb_compare.py",
                          exe("usb_limit"), str(rounds), str(count)],
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    per = {k: [t / count for t in v] for k, v in json.loads(out).items()}
    row(4, "USB emulated 16 B echo: vorn / libusb C", rate(statistics.median(per["vorn"])),
        rate(statistics.median(per["limit"])), paired_ratio(per, "vorn", "limit"), 0.95)


def remote(rounds):
    """An exchange through vorn-serve over loopback against what it needs at
    least: the same exchange on a local pty of the same peer plus one bare TCP
    round trip, side by side in the same rounds."""
    from vorn_serve.testing import ServeProcess

    def tcp_rtt(count):
        return float(subprocess.run([exe("tcp_rtt"), str(count)], capture_output=True, text=True,
                                    check=True).stdout)

    with peer() as local_port, peer() as served_port, ServeProcess(port=served_port) as server:
        local = vorn.UARTInterface.get_device(local_port, 115200)
        far = vorn.UARTInterface.get_device(server.url, 115200)
        data = list(range(16))
        per = side_by_side({"remote": timed(far.custom, data), "local": timed(local.custom, data),
                            "tcp": tcp_rtt}, rounds)
    per["sum"] = [l + t for l, t in zip(per["local"], per["tcp"])]
    med = {n: statistics.median(v) for n, v in per.items()}
    row(7, "TCP loopback round trip, 24 B out, 20 B back (C)", rate(med["tcp"]))
    row(7, "pty 16 B custom, local", rate(med["local"]))
    row(7, "socket:// 16 B custom via vorn-serve / (local + TCP round trip)", rate(med["remote"]),
        rate(med["sum"]), paired_ratio(per, "remote", "sum"), 0.8)


FANOUT_CLIENT = """
import sys, time, vorn
dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
dev.can_read()                                  # receives from here on
print("ready", flush=True)
sys.stdin.readline()
got, first, last, end = 0, None, None, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    frame = dev.can_read()
    if frame is not None:
        last = int.from_bytes(bytes(frame.data[:4]), "little")
        first = last if first is None else first
        got += 1
print(got, first, last)
"""


def fanout(seconds=3.0):
    """CAN frames through vorn-serve to 1, 2 and 4 clients (processes) that
    each read as fast as they can, from a peer whose controller always has
    a frame: what each client receives a second, and what it lost."""
    from vorn_serve.testing import ServeProcess

    for n in (1, 2, 4):
        with peer() as port, ServeProcess(port=port) as server:
            clients = [subprocess.Popen([sys.executable, "-c", FANOUT_CLIENT, server.url, str(seconds)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                       for _ in range(n)]
            for c in clients:
                assert c.stdout.readline() == "ready\n"
            for c in clients:
                c.stdin.write("go\n")
                c.stdin.flush()
            results = [tuple(int(v) for v in c.communicate(timeout=60)[0].split()) for c in clients]
        each = statistics.median(got / seconds for got, _, _ in results)
        lost = sum(last - first + 1 - got for got, first, last in results)
        row(8, "CAN frames via vorn-serve, %d client%s reading (each; lost in all)" % (n, "s" * (n > 1)),
            "%.0f fr/s" % each, "lost %d" % lost)


def flash(rounds):
    """vorn_parts on the virtual bridge's SPI flash against the bare
    spi_transceive rate at the largest payload on the same link. A read
    moves (payload - 4) bytes per exchange; a write takes the erases, four
    exchanges and the part's program time (0.7 ms) per page."""
    from vorn_parts import SpiFlash
    from vorn_sim.testing import SimProcess

    read_size, image = 2 << 20, os.urandom(256 * 1024)
    per = {"bare": [], "read": [], "write": [], "write+verify": []}
    with SimProcess(spi_flash="4M") as sim:
        dev = vorn.UARTInterface.get_device(sim.port, 115200)
        frame = min(dev.req_max_size(), dev.resp_max_size())
        part = SpiFlash(dev)
        bare = [0x00] * frame                 # no command: the part ignores it
        for _ in range(rounds):
            # Slices of each in turn, so both see the same load.
            times = {"bare": 0.0, "read": 0.0}
            count = read_size // frame // 8
            for _ in range(8):
                t0 = time.perf_counter()
                for _ in range(count):
                    dev.spi_transceive(bare)
                t1 = time.perf_counter()
                part.read(0, count * frame)
                times["bare"] += t1 - t0
                times["read"] += time.perf_counter() - t1
            for name, seconds in times.items():
                per[name].append(8 * count * frame / seconds)
            for name in ("write", "write+verify"):
                # What the image replaces has bits to set everywhere: every sector is erased.
                sim.part_memory("spi_flash", 0, data=bytes(b ^ 0xFF for b in image))
                t0 = time.perf_counter()
                part.write(0, image, verify=name == "write+verify")
                per[name].append(len(image) / (time.perf_counter() - t0))
    med = {n: statistics.median(v) for n, v in per.items()}

    def ratio(name):
        return statistics.median(a / b for a, b in zip(per[name], per["bare"]))

    kib = "%.0f KiB/s"
    row(9, "vorn-sim pty, spi_transceive of %d B (the largest payload), bare" % frame, kib % (med["bare"] / 1024))
    row(9, "SPI flash read: vorn_parts / bare spi_transceive", kib % (med["read"] / 1024),
        kib % (med["bare"] / 1024), ratio("read"), 0.9)
    for name in ("write", "write+verify"):
        row(9, "SPI flash %s 256 KiB, every sector erased: vorn_parts / bare spi_transceive" % name,
            kib % (med[name] / 1024), kib % (med["bare"] / 1024), ratio(name))


def observer_cost(port, rounds, count):
    """What the exchange observer costs per exchange: built without it, built
    in but off, and feeding a trace or a recording (to /dev/null, so the disk
    stays out of it). Each contender is its own process, since the module
    reads VORN_TRACE and VORN_RECORD at import."""
    def contender(env, module_dir=None):
        child = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
        child.update(env)
        if module_dir:
            child["PYTHONPATH"] = module_dir
        cmd = [sys.executable, "bench/observer_py.py", port]

        def run(n):
            seconds, module = subprocess.run(cmd + [str(n)], cwd=ROOT, env=child, capture_output=True,
                                             text=True, check=True).stdout.split("\n")[:2]
            if (module_dir is not None) != module.startswith(NO_OBSERVER):
                raise RuntimeError("the contender ran %s" % module)
            return float(seconds)
        return run

    per = side_by_side({"without": contender({}, NO_OBSERVER), "off": contender({}),
                        "trace": contender({"VORN_TRACE": os.devnull}),
                        "record": contender({"VORN_RECORD": os.devnull})}, rounds, seconds=0.5)
    us = {n: "%.1f us" % (statistics.median(v) * 1e6) for n, v in per.items()}
    row(6, "observer, pty 16 B custom, one CPU: off / built without", us["off"], us["without"],
        paired_ratio(per, "off", "without"))
    row(6, "observer, pty 16 B custom, one CPU: VORN_TRACE=file / off", us["trace"], us["off"],
        paired_ratio(per, "trace", "off"))
    row(6, "observer, pty 16 B custom, one CPU: VORN_RECORD=file / off", us["record"], us["off"],
        paired_ratio(per, "record", "off"))
    # Instructions do not move with the machine's load as the times above do.
    kinds = ["custom 16", "echo 16", "custom 4096", "spi_transceive 4096"]
    py_kinds = ["custom 16 list", "echo 16 str", "custom 4096 list", "custom 4096 bytearray",
                "spi_transceive 4096 list"]
    plain_env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    with tempfile.TemporaryDirectory() as tmp:
        off = callgrind([exe("instr"), str(count)], kinds, count, tmp)
        without = callgrind([exe("instr_no_observer"), str(count)], kinds, count, tmp)
        py_cmd = [sys.executable, "bench/instr_py.py", port, str(count)]
        py_off = callgrind(py_cmd, py_kinds, count, tmp, plain_env)
        py_without = callgrind(py_cmd, py_kinds, count, tmp, dict(plain_env, PYTHONPATH=NO_OBSERVER))
    row(6, "observer, C++ Device custom 16 over loopback: off / built without (Ir/exchange)",
        "%.0f" % off["custom 16"][0], "%.0f" % without["custom 16"][0])
    row(6, "observer, Python custom 16 list over pty: off / built without (Ir/exchange)",
        "%.0f" % py_off["custom 16 list"][0], "%.0f" % py_without["custom 16 list"][0])
    row(6, "observer, same, the vorn .so's own share: off / built without (Ir/exchange)",
        "%.0f" % py_off["custom 16 list"][1], "%.0f" % py_without["custom 16 list"][1])


# --- instruction counts --------------------------------------------------------

def self_cost_by_object(path):
    """Self instruction counts per object file of one callgrind dump."""
    names, costs = {}, {}
    current, skip_next = None, False
    for line in open(path):
        if line.startswith(("ob=", "cob=")):
            m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
            if m.group(2):
                names[m.group(1)] = m.group(2)
            if line.startswith("ob="):
                current = names.get(m.group(1))
        elif line.startswith("calls="):
            skip_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if skip_next:
                skip_next = False
                continue
            fields = line.split()
            if len(fields) > 1:
                costs[current] = costs.get(current, 0) + int(fields[1])
    return costs


def callgrind(cmd, kinds, count, workdir, env=None):
    prefix = os.path.join(workdir, "cg")
    out = subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getppid",
                          "--callgrind-out-file=" + prefix + ".%p", *cmd],
                         cwd=ROOT, capture_output=True, text=True, check=True, env=env).stdout.split("\n")
    if out[:len(kinds)] != kinds:
        raise RuntimeError("unexpected driver output: %r" % out)
    dumps = sorted((f for f in os.listdir(workdir) if re.fullmatch(r"cg\.\d+\.\d+", f)),
                   key=lambda f: int(f.rsplit(".", 1)[1]))
    result = {}
    for i, kind in enumerate(kinds):
        costs = self_cost_by_object(os.path.join(workdir, dumps[2 * i + 1]))
        total = sum(costs.values()) / count
        own = sum(v for k, v in costs.items() if k and re.search(r"vorn[^/]*\.so$", k)) / count
        result[kind] = (total, own)
    for f in os.listdir(workdir):
        os.remove(os.path.join(workdir, f))
    return result


def instructions(count):
    kinds = ["custom 16", "echo 16", "custom 4096", "spi_transceive 4096"]
    with tempfile.TemporaryDirectory() as tmp:
        cpp = callgrind([exe("instr"), str(count)], kinds, count, tmp)
        for kind in kinds:
            row(5, "C++ Device over loopback: %s (Ir/exchange)" % kind, "%.0f" % cpp[kind][0])
        kinds = ["custom 16 list", "echo 16 str", "custom 4096 list", "custom 4096 bytearray",
                 "spi_transceive 4096 list"]
        with peer() as port:
            py = callgrind([sys.executable, "bench/instr_py.py", port, str(count)], kinds, count, tmp)
        for kind in kinds:
            total, own = py[kind]
            row(5, "Python over pty: %s (Ir/exchange)" % kind, "%.0f" % total, "vorn .so: %.0f" % own)


@contextlib.contextmanager
def pinned(cpu):
    """Runs this process, and the peers and clients it starts, on one CPU.

    A pty round trip between two processes on different vCPUs of this kind of
    machine costs several times one on a single CPU (cross-CPU wake-ups), and
    where the scheduler puts the two ends changes from run to run: on one CPU
    the figures compare what each client itself costs."""
    if cpu is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


# --- machine load --------------------------------------------------------------

def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields), idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run")
    parser.add_argument("--no-build", action="store_true", help="use the helpers already in build/bench")
    parser.add_argument("--wine-only", action="store_true", help="only the Wine row (section 3)")
    parser.add_argument("--wine-exe", default=WINE_EXE, help="the Windows test program to measure "
                        "(default: the one make check-mingw builds)")
    parser.add_argument("--only", choices=["observer", "remote", "flash"],
                        help="run only this row (6: the exchange observer, 7: a bridge through vorn-serve, "
                             "9: SPI flash through vorn_parts)")
    args = parser.parse_args()
    rounds = 3 if args.quick else 9
    if args.wine_only:
        os.makedirs(OUT, exist_ok=True)
        wine_waiting(3, args.wine_exe)
        print_table(["Wine: the worst of 3 waits of one program, in a Wine prefix of its own."])
        return
    os.makedirs(OUT, exist_ok=True)
    if not args.no_build:
        build()
        build_without_observer()
    started, (total0, idle0) = time.monotonic(), cpu_times()
    load0 = os.getloadavg()
    if args.only == "observer":
        with pinned(0), peer() as port:
            observer_cost(port, rounds, 200 if args.quick else 1000)
        print_table(load_notes(started, total0, idle0, load0))
        return
    if args.only == "remote":
        remote(rounds)
        fanout()
        print_table(load_notes(started, total0, idle0, load0))
        return
    if args.only == "flash":
        flash(rounds)
        print_table(load_notes(started, total0, idle0, load0) + FLASH_NOTES)
        return
    # Both placements: on one CPU the rows show what each client itself costs;
    # across the two the scheduler's choices come in, as they do for users.
    for cpu, where in ((0, "one CPU"), (None, "any CPU")):
        with pinned(cpu), peer() as p1, peer() as p2, peer() as p3:
            ports = {"vorn": p1, "limit": p2, "pyserial": p3}
            round_trips(ports, rounds, where)
            large_payloads(ports, max(3, rounds - 2), where)
    conversion_costs(5 if args.quick else 15)
    waiting(1 if args.quick else 2)
    wine_waiting(1 if args.quick else 3, args.wine_exe)
    usb(max(3, rounds - 2), 150 if args.quick else 400)
    instructions(200 if args.quick else 1000)
    with pinned(0), peer() as port:
        observer_cost(port, rounds, 200 if args.quick else 1000)
    remote(rounds)
    fanout()
    flash(max(3, rounds - 4))
    print_table(load_notes(started, total0, idle0, load0) + FLASH_NOTES + [
        "pty rows (1, 2), one CPU: peers and clients all on CPU 0, so the rows compare what each",
        "client costs itself; any CPU: the scheduler places them, and cross-CPU wake-ups come in.",
    ])


FLASH_NOTES = ["KiB/s (9): data bytes per second; the part is vorn-sim's, busy for a real part's "
               "typical times."]


def load_notes(started, total0, idle0, load0):
    total1, idle1 = cpu_times()
    busy = 100 * (1 - (idle1 - idle0) / max(1, total1 - total0))
    return [
        "ex/s: exchanges per second; MB/s: payload bytes per second each way; ratio: median of the",
        "per-round ratios vorn/reference (speed), or the figure itself where a target caps it.",
        "Ir: instructions executed per exchange in the host process (callgrind; the kernel not counted).",
        "us: microseconds per exchange (median over the rounds).",
        "machine: %d cores, load average %.2f at start, %.2f at end; all cores %.0f %% busy over the run"
        % (os.cpu_count(), load0[0], os.getloadavg()[0], busy),
        "(this benchmark's own processes included); run took %.0f s." % (time.monotonic() - started),
    ]


if __name__ == "__main__":
    main()
