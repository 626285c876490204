"""The library against a raw libusb client on the same emulated USB device.

    python tests/usb/with_sim.py -- .venv/bin/python bench/usb_compare.py USB_LIMIT ROUNDS COUNT

Runs under with_sim.py (libumockdev-preload beside the simulator). In each
round, in alternating order, the library (vorn.Device.echo, 16 bytes) and the
C client (USB_LIMIT) each run COUNT exchanges against the device "plain". The
library's Device objects are dropped before the C client runs, so the
interface is free for it. Prints one JSON object: seconds per round for each.
"""
import ctypes
import gc
import json
import subprocess
import sys
import time

import vorn

PR_SET_TIMERSLACK = 29
PLAIN_VID, PLAIN_PID, PLAIN_RESP_MAX = "0x1209", "0x7600", 128


def run_vorn(count):
    devices = vorn.USBInterface.list_devices()
    dev = next(d for d in devices if d.serial() == "SIM-PLAIN")
    data = "0123456789abcdef"
    for _ in range(20):
        dev.echo(data)
    t0 = time.perf_counter()
    for _ in range(count):
        dev.echo(data)
    elapsed = time.perf_counter() - t0
    del dev, devices
    gc.collect()
    return elapsed


def run_c(limit, count):
    out = subprocess.run([limit, PLAIN_VID, PLAIN_PID, str(count), str(PLAIN_RESP_MAX)],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def main():
    limit, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ctypes.CDLL(None).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    times = {"vorn": [], "limit": []}
    for r in range(rounds):
        order = [("vorn", lambda: run_vorn(count)), ("limit", lambda: run_c(limit, count))]
        for name, run in order if r % 2 == 0 else reversed(order):
            times[name].append(run())
    print(json.dumps(times))


if __name__ == "__main__":
    main()
