"""Many bridges on one host: calls per second and waits per call with 1, 4, 8
and 16 bridges, each on a native pty peer that answers after 1 ms.

    .venv/bin/python bench/rack.py [--quick]      (or: make bench-rack)

The same bridges are driven three ways: one thread per bridge in one program,
one process per bridge, and one thread calling every bridge in turn
(round-robin). Every round runs every cell once, in an order that rotates from
round to round, so the three ways meet the same machine load; throughput
figures are medians over the rounds, waits per call are taken over every
call of every round. Two more rows show one bridge beside a busy Python
thread and beside a busy process. Prints one table, also written to
build/bench/rack.txt (--out). Asserts nothing.

The module holds the interpreter lock through each exchange, waits included,
so threads of one program take turns: that is what the threads rows show.
"""
import argparse
import contextlib
import multiprocessing
import os
import statistics
import sys
import threading
import time

import vorn

from bench import OUT, build_peer, cpu_times, peer

SIZES = (1, 4, 8, 16)
DELAY_MS = 1
DATA = list(range(16))
# Time for threads and processes to reach the starting line before a window opens.
LEAD = 0.15


def drive(devices, start, end):
    """Calls custom() on the devices in turn from start until end; returns,
    for each call completed by end, the seconds its bridge waited for it: from
    the bridge's previous answer (or the start) to this one. Time spent
    waiting for the interpreter lock or for the other bridges counts."""
    waits = []
    now = time.monotonic()
    if now < start:
        time.sleep(start - now)
    last = [start] * len(devices)
    while True:
        for i, dev in enumerate(devices):
            if time.monotonic() >= end:
                return waits
            dev.custom(DATA)
            done = time.monotonic()
            if done <= end:
                waits.append(done - last[i])
            last[i] = done


def spin(start, end):
    """A busy neighbour: pure Python, never waits."""
    while time.monotonic() < start:
        pass
    n = 0
    while time.monotonic() < end:
        n += 1
    return n


def worker(port, conn):
    """One bridge in a process of its own, driven on command."""
    try:
        dev = vorn.UARTInterface.get_device(port, 115200)
    except RuntimeError as exc:
        conn.send(exc)
        return
    conn.send("ready")
    while (msg := conn.recv()) is not None:
        what, start, end = msg
        try:
            conn.send(drive([dev], start, end) if what == "drive" else spin(start, end))
        except RuntimeError as exc:
            conn.send(exc)


class Processes:
    """A process per bridge, started once and kept for every round."""

    def __init__(self, ports):
        ctx = multiprocessing.get_context("spawn")
        self.ports, self.conns, self.procs = ports, [], []
        for port in ports:
            parent, child = ctx.Pipe()
            proc = ctx.Process(target=worker, args=(port, child), daemon=True)
            proc.start()
            self.conns.append(parent)
            self.procs.append(proc)
        for i in range(len(ports)):
            self.result(i)

    def run(self, n, seconds):
        start = time.monotonic() + LEAD
        for conn in self.conns[:n]:
            conn.send(("drive", start, start + seconds))
        return [self.result(i) for i in range(n)]

    def result(self, i):
        answer = self.conns[i].recv()
        if isinstance(answer, Exception):
            raise RuntimeError("the bridge process on %s failed: %s" % (self.ports[i], answer))
        return answer

    def close(self):
        for conn in self.conns:
            conn.send(None)
        for proc in self.procs:
            proc.join(5)
            if proc.is_alive():
                proc.kill()


def in_threads(targets):
    """Runs each (function, args) in a thread of its own; returns their results."""
    results = [None] * len(targets)
    failures = []

    def run(i, fn, args):
        try:
            results[i] = fn(*args)
        except RuntimeError as exc:
            failures.append(exc)

    threads = [threading.Thread(target=run, args=(i, fn, args)) for i, (fn, args) in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return results


def window(seconds):
    start = time.monotonic() + LEAD
    return start, start + seconds


def cells(devices, procs, seconds):
    """name -> a function running that cell once; returns the waits per call of each driver."""
    table = {}
    for n in SIZES:
        def threads(n=n):
            start, end = window(seconds)
            return in_threads([(drive, ([dev], start, end)) for dev in devices[:n]])

        def processes(n=n):
            return procs.run(n, seconds)

        def round_robin(n=n):
            start, end = window(seconds)
            return in_threads([(drive, (devices[:n], start, end))])

        table[(n, "threads")] = threads
        table[(n, "processes")] = processes
        table[(n, "round-robin, one thread")] = round_robin

    def beside_thread():
        start, end = window(seconds)
        return in_threads([(drive, (devices[:1], start, end)), (spin, (start, end))])[:1]

    def beside_process():
        # The busy process is the last bridge process, told to spin instead.
        start, end = window(seconds)
        procs.conns[-1].send(("spin", start, end))
        try:
            return in_threads([(drive, (devices[:1], start, end))])
        finally:
            procs.result(len(procs.conns) - 1)

    table[(1, "thread, a busy Python thread beside it")] = beside_thread
    table[(1, "thread, a busy process beside it")] = beside_process
    return table


def measure(table, rounds, seconds):
    """Every cell once per round, the order rotating; per cell the calls/s of
    each round and the waits per call of all rounds."""
    names = list(table)
    rates = {name: [] for name in names}
    waits = {name: [] for name in names}
    for r in range(rounds):
        shift = r * len(names) // max(1, rounds)
        for name in names[shift:] + names[:shift]:
            per_driver = table[name]()
            rates[name].append(sum(map(len, per_driver)) / seconds)
            for wait in per_driver:
                waits[name].extend(wait)
    return rates, waits


def percentile(values, q):
    """The q-quantile of values; NaN when a cell completed no call at all."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def report(rates, waits):
    base_rates = rates[(1, "threads")]
    head = ("bridges", "driven from", "calls/s", "x one bridge", "per bridge", "mean ms", "median ms",
            "p99 ms")
    rows = []
    for (n, how), per_round in rates.items():
        ratio = statistics.median(r / b if b else float("nan") for r, b in zip(per_round, base_rates))
        rate = statistics.median(per_round)
        cell = waits[(n, how)]
        mean = statistics.fmean(cell) if cell else float("nan")
        rows.append((str(n), how, "%.0f" % rate, "%.2f" % ratio, "%.0f" % (rate / n), "%.2f" % (mean * 1e3),
                     "%.2f" % (percentile(cell, 0.5) * 1e3), "%.2f" % (percentile(cell, 0.99) * 1e3)))
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(head, widths)).rstrip(),
             "  ".join("-" * w for w in widths)]
    lines += ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round, for a smoke run")
    parser.add_argument("--no-build", action="store_true", help="use the peer already in build/bench")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; 1 with --quick)")
    parser.add_argument("--out", default=os.path.join(OUT, "rack.txt"),
                        help="where the table is saved too (default build/bench/rack.txt)")
    parser.add_argument("--seconds", type=float, help="length of each cell's window (default 1.0; "
                        "0.3 with --quick)")
    args = parser.parse_args()
    rounds = (1 if args.quick else 5) if args.rounds is None else args.rounds
    seconds = (0.3 if args.quick else 1.0) if args.seconds is None else args.seconds
    if rounds < 1 or seconds <= 0:
        parser.error("--rounds and --seconds must be positive")
    if not args.no_build:
        build_peer()
    started, (total0, idle0), load0 = time.monotonic(), cpu_times(), os.getloadavg()
    # A peer per bridge: the first half for this program's threads, the other
    # half for the bridge processes (a port is opened by one program at a time).
    npeers = 2 * max(SIZES)
    with contextlib.ExitStack() as stack:
        ports = [stack.enter_context(peer("--delay-ms", str(DELAY_MS))) for _ in range(npeers)]
        devices = [vorn.UARTInterface.get_device(port, 115200) for port in ports[:max(SIZES)]]
        procs = Processes(ports[max(SIZES):])
        stack.callback(procs.close)
        rates, waits = measure(cells(devices, procs, seconds), rounds, seconds)
        del devices
    total1, idle1 = cpu_times()
    busy = 100 * (1 - (idle1 - idle0) / max(1, total1 - total0))
    lines = report(rates, waits) + [
        "",
        "Each bridge: a native pty peer (bench/peer.c) answering custom() with 16 bytes after %d ms." % DELAY_MS,
        "calls/s: calls completed in a %.1f s window, all bridges together (median of %d rounds);"
        % (seconds, rounds),
        "x one bridge: that over one bridge driven alone from one thread, in the same round (median);",
        "per bridge: calls/s of each bridge. mean/median/p99 ms: what a bridge waits per call, from",
        "its previous answer to the next (time spent waiting for the interpreter lock or for the other",
        "bridges included), over every call of every round.",
        "machine: %d cores, load average %.2f at start, %.2f at end; all cores %.0f %% busy over the run"
        % (os.cpu_count(), load0[0], os.getloadavg()[0], busy),
        "(its %d peers and %d bridge processes included); run took %.0f s."
        % (npeers, max(SIZES), time.monotonic() - started),
    ]
    text = "\n".join(lines)
    print(text)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
