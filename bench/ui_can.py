"""How `vorn ui` keeps up with CAN traffic: the page's Session and its worker
process against vorn-sim's --can-traffic (1000 frames/s by default).

    .venv/bin/python bench/ui_can.py [--seconds 10] [--period 0.001]   (or: make bench-ui)

Prints the frames the simulator put on the bus, those it dropped because its
receive FIFO was full (the host did not read fast enough), those the page
counted, and the rates. Asserts nothing: the machine may be shared, which the
load line shows.
"""
import argparse
import asyncio
import os
import time

from vorn_cli.ui.session import Session
from vorn_sim.testing import SimProcess


async def measure(sim, seconds):
    session = Session()
    error = await session.connect(("port", sim.port))
    if error:
        raise SystemExit("bench: %s" % error)
    session.poll("can", [0])
    before = sim.state()["can"][0]
    counted = session.can_count
    started = time.monotonic()
    await asyncio.sleep(seconds)
    after = sim.state()["can"][0]
    took = time.monotonic() - started
    counted = session.can_count - counted
    await session.disconnect()
    return before, after, counted, took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--period", type=float, default=0.001,
                        help="vorn-sim's --can-traffic (seconds between frames)")
    args = parser.parse_args()
    with SimProcess(can_traffic=args.period) as sim:
        before, after, counted, took = asyncio.run(measure(sim, args.seconds))
    offered = (after["received"] + after["overruns"]) - (before["received"] + before["overruns"])
    dropped = after["overruns"] - before["overruns"]
    print("vorn ui, CAN at one frame every %g s, for %.1f s" % (args.period, took))
    print("  %-32s %8d  (%7.0f/s)" % ("frames on the bus", offered, offered / took))
    print("  %-32s %8d  (%7.0f/s)" % ("counted by the page", counted, counted / took))
    print("  %-32s %8d  (%5.1f %%)" % ("dropped by a full bridge FIFO", dropped,
                                      100.0 * dropped / max(offered, 1)))
    print("  load average %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
