"""Many bridges from one host: a process per bridge, all at once.

    python examples/ex_rack.py --port /dev/ttyACM0 --port /dev/ttyACM1 ...

Each bridge gets a process of its own, which opens it, runs the same check on
it and reports back; a bridge that fails is reported and the others go on.
Without --port it starts four virtual bridges.

Processes, not threads: the module holds the interpreter lock through each
exchange, waits included, so threads of one program take turns on their
bridges instead of waiting together.
"""
import argparse
import contextlib
import functools
import multiprocessing
import time

import vorn
from vorn_sim.testing import SimProcess

FRAMES = 50


def check(port, baud):
    """Runs in the bridge's own process: open the bridge there, never before
    the process starts (an open port is not for sharing between processes)."""
    try:
        dev = vorn.UARTInterface.get_device(port, baud)
        t0 = time.monotonic()
        dev.can_set_mode(vorn.CANMode.LOOPBACK)
        for i in range(FRAMES):
            dev.can_write(vorn.CANMessage(0x100 + i, [i, i ^ 0xFF]))
            msg = dev.can_read()
            if msg is None or msg.id != 0x100 + i or msg.data != [i, i ^ 0xFF]:
                return port, False, f"frame {i} came back as {msg!r}"
        return port, True, f"{dev.serial()}: {FRAMES} CAN frames looped back in {time.monotonic() - t0:.2f} s"
    except RuntimeError as exc:
        return port, False, f"{exc}" + (f" ({exc.__cause__})" if exc.__cause__ else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", action="append", default=[],
                        help="serial port of a bridge (repeatable; default: start virtual bridges)")
    parser.add_argument("--baud", type=int, default=115200, help="baud rate of the ports (default 115200)")
    parser.add_argument("--virtual", type=int, default=4, metavar="N",
                        help="without --port: how many virtual bridges to start (default 4)")
    args = parser.parse_args()
    if not args.port and args.virtual < 1:
        parser.error("--virtual needs at least 1")
    with contextlib.ExitStack() as stack:
        ports = args.port or [stack.enter_context(SimProcess()).port for _ in range(args.virtual)]
        # "spawn": each process starts clean, without this one's open ports.
        with multiprocessing.get_context("spawn").Pool(len(ports)) as pool:
            results = pool.map(functools.partial(check, baud=args.baud), ports)
    for port, _, text in results:
        print(f"{port}: {text}")
    passed = sum(ok for _, ok, _ in results)
    print(f"{passed} of {len(results)} bridges passed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    raise SystemExit(main())
