"""Prints USB exchange figures against the emulated device; asserts nothing.

    python tests/usb/with_sim.py -- .venv/bin/python tests/usb/bench_usb.py

- time per exchange (16-byte echo through vorn.Device over libusb), with the
  default timer slack and with 1 ns (umockdev's preload sleeps after every
  emulated ioctl, and the slack rounds that sleep up);
- host CPU time spent while an IN transfer waits out its 3 s time-out;
- calls per second when every other call fails at once (an answer cut in
  two), so that each call after a failure first resynchronises the link.
"""
import ctypes
import os
import resource
import statistics
import time

import vorn
from with_sim import control

PR_SET_TIMERSLACK = 29


def sim(op, **fields):
    return control(os.environ["VORN_USB_SIM"], op, **fields)


def exchange_times(dev, count=2000):
    data = "0123456789abcdef"
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        dev.echo(data)
        times.append(time.perf_counter() - t0)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main():
    sim("restore")
    dev = next(d for d in vorn.USBInterface.list_devices() if d.serial() == "SIM-PLAIN")
    exchange_times(dev, 200)  # warm up
    median, p90 = exchange_times(dev)
    print("exchange, default timer slack: median %.3f ms, p90 %.3f ms" % (median * 1e3, p90 * 1e3))
    ctypes.CDLL(None).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    median, p90 = exchange_times(dev)
    print("exchange, 1 ns timer slack:    median %.3f ms, p90 %.3f ms" % (median * 1e3, p90 * 1e3))

    sim("fault", dev="plain", kind="drop")
    cpu0, t0 = cpu_seconds(), time.monotonic()
    try:
        dev.echo("lost")
    except RuntimeError as e:
        message = str(e)
    cpu1, t1 = cpu_seconds(), time.monotonic()
    print("IN time-out: %.3f s wall, %.4f s host CPU (%s)" % (t1 - t0, cpu1 - cpu0, message))
    t0 = time.perf_counter()
    dev.echo("after")
    print("first exchange after it (resyncs first): %.1f ms" % ((time.perf_counter() - t0) * 1e3))

    rounds = 200
    sim("fault", dev="plain", kind="split", sizes=[4], gap=0, count=rounds, periph_id=0, periph_fn=0)
    t0 = time.perf_counter()
    for _ in range(rounds):
        try:
            dev.serial()
        except RuntimeError:
            pass
        dev.echo("after a failure")
    took = time.perf_counter() - t0
    print("every other call failing: %.0f calls/s (%.2f ms per failed call and the resyncing one after it)"
          % (2 * rounds / took, took / rounds * 1e3))


if __name__ == "__main__":
    main()
