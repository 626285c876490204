"""How `vorn ui` keeps up with CAN traffic: the page's Session and its worker
process against vorn-sim's --can-traffic (1000 frames/s by default).

    .venv/bin/python bench/ui_can.py [--seconds 10] [--period 0.001]   (or: make bench-ui)

Prints the frames the simulator put on the bus in the window and their rate,
those it dropped because its receive FIFO was full (the host did not read
fast enough), and, once the traffic is stopped and the page has caught up,
every frame the bridge handed to the host against every frame the page
counted. Asserts nothing: the machine may be shared, which the load line
shows.
"""
import argparse
import asyncio
import os
import time

import vorn
from vorn_cli.ui.session import Session
from vorn_sim.testing import SimProcess


def handed_out(can):
    """Frames the bridge has given the host: all it took in, less its queue."""
    return can["received"] - can["pending"]


async def measure(sim, seconds):
    session = Session()
    error = await session.connect(("port", sim.port))
    if error:
        raise SystemExit("bench: %s" % error)
    session.poll("can", [0])
    # The window opens once the page is reading: before that the bridge's
    # queue fills as it would before any program reads it.
    deadline = time.monotonic() + 10
    while session.can_count == 0:
        if time.monotonic() > deadline:
            raise SystemExit("bench: the page counted no CAN frame within 10 s")
        await asyncio.sleep(0.01)
    before = sim.state()["can"][0]
    started = time.monotonic()
    await asyncio.sleep(seconds)
    after = sim.state()["can"][0]
    took = time.monotonic() - started
    # LOOPBACK takes nothing from the bus: the traffic stops arriving, and the
    # page's count can be compared with the bridge's whole.
    await session.call("can", "can_set_mode", vorn.CANMode.LOOPBACK, 0)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        await asyncio.sleep(0.2)
        total = handed_out(sim.state()["can"][0])
        if session.can_count == total:
            break
    counted = session.can_count
    await session.disconnect()
    return before, after, took, total, counted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--period", type=float, default=0.001,
                        help="vorn-sim's --can-traffic (seconds between frames)")
    args = parser.parse_args()
    with SimProcess(can_traffic=args.period) as sim:
        before, after, took, total, counted = asyncio.run(measure(sim, args.seconds))
    offered = (after["received"] + after["overruns"]) - (before["received"] + before["overruns"])
    dropped = after["overruns"] - before["overruns"]
    print("vorn ui, CAN at one frame every %g s, for %.1f s" % (args.period, took))
    print("  %-36s %8d  (%7.0f/s)" % ("frames on the bus", offered, offered / took))
    print("  %-36s %8d  (%5.1f %%)" % ("dropped by a full bridge FIFO", dropped,
                                      100.0 * dropped / max(offered, 1)))
    print("  %-36s %8d" % ("handed to the host, all told", total))
    print("  %-36s %8d" % ("counted by the page, all told", counted))
    print("  load average %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
