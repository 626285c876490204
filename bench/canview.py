"""What the CAN panel's bookkeeping costs per frame: the per-id table, the
bus load and the log file in each of python-can's formats.

    .venv/bin/python bench/canview.py [--frames 100000]

Prints frames per second each one takes on this machine (one core), with a
mix of ids, classic and FD frames in batches as the worker sends them.
Asserts nothing: the machine may be shared, which the load line shows.
"""
import argparse
import os
import tempfile
import time

from vorn_cli.ui.canview import BusLoad, CanLog, IdTable


def traffic(n, t0):
    """n frames of 50 ids at 1 ms apart, a quarter of them CAN FD, some sent."""
    frames = []
    for i in range(n):
        ident = 0x100 + i % 50
        fd = i % 4 == 0
        data = bytes((i + k) & 0xFF for k in range(12 if fd else 8))
        frames.append((t0 + i * 1e-3, i % 2, ident, False, fd, fd, False, len(data), data,
                       i % 10 == 0))
    return frames


def rate(n, fn, frames, batch=50):
    start = time.perf_counter()
    for i in range(0, n, batch):
        fn(frames[i:i + batch])
    return n / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=100000)
    n = ap.parse_args().frames
    frames = traffic(n, time.time())
    print("load: %.2f %.2f %.2f" % os.getloadavg())
    table = IdTable()
    print("IdTable.add: %.0f frames/s" % rate(n, table.add, frames))
    start = time.perf_counter()
    table.rows()
    print("IdTable.rows (%d rows): %.1f ms" % (len(table.rows()),
                                               (time.perf_counter() - start) * 1e3))
    print("BusLoad.add: %.0f frames/s" % rate(n, BusLoad().add, frames))
    with tempfile.TemporaryDirectory() as tmp:
        for suffix in ("asc", "blf", "log", "csv"):
            log = CanLog(tmp)
            log.start("bench." + suffix)
            r = rate(n, log.write, frames)
            log.stop()
            s = log.status()
            print("CanLog.write .%s: %.0f frames/s (%d frames, %d bytes, error %s)" % (
                suffix, r, s["frames"], s["size"], s["error"]))


if __name__ == "__main__":
    main()
