"""Opening a bridge for a script: the one named on its command line, or a
virtual one::

    parser = argparse.ArgumentParser()
    vorn_sim.connect.add_arguments(parser)
    with vorn_sim.connect.open_bridge(parser.parse_args()) as dev:
        print(dev.serial())

`--port PATH [--baud N]` opens a bridge on a serial port, `--usb` the only
bridge on USB and `--usb N|SERIAL|index=N|serial=S` one of several, named as
`vorn` names them (vorn_bridge.naming); with neither, a virtual device
(`vorn-sim`) is started in its own process and stopped again afterwards. Only
the bridge used stays claimed.
"""
from __future__ import annotations

import argparse
import contextlib
from typing import Any, Iterator

from .testing import SimProcess


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds `--port PATH` or `--usb`, and `--baud N` (115200), to parser."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--port", help="serial port of a bridge (default: start a virtual device)")
    where.add_argument("--usb", nargs="?", const="", type=_usb_name, metavar="N|SERIAL",
                       help="use a bridge on USB: the only one, the N-th, or by serial "
                            "(index=N or serial=S where a serial of digits could mean either)")
    parser.add_argument("--baud", type=int, default=115200,
                        help="baud rate of the serial port (default 115200)")


def _usb_name(value: str) -> str:
    """The bridge name for `--usb VALUE`; a bare `--usb` gives "" here."""
    from vorn_bridge import naming

    try:
        return naming.parse("usb:" + value if value else "usb").text
    except naming.BadName as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


@contextlib.contextmanager
def open_bridge(args: argparse.Namespace, **sim_options: Any) -> Iterator[Any]:
    """Yields a `vorn.Device` on the bridge that args (from add_arguments)
    name; with neither `--port` nor `--usb`, on a virtual bridge that runs in
    its own process until the `with` block ends, configured by `sim_options`
    as `SimProcess` is. A port that cannot be opened raises RuntimeError
    "couldn't open COM port"; `--usb` with no bridge found exits with a message."""
    import vorn

    usb = getattr(args, "usb", None)
    if usb:
        from vorn_bridge import naming

        try:
            dev, _ = naming.open_bridge("usb" if usb is True else usb)
        except naming.BadName as exc:
            raise SystemExit("%s (plugged in? see the README on access rights)" % exc
                             if isinstance(exc, naming.NoBridge) else str(exc)) from None
        try:
            yield dev
        finally:
            del dev
        return
    if getattr(args, "port", None):
        yield vorn.UARTInterface.get_device(args.port, args.baud)
        return
    with SimProcess(**sim_options) as sim:
        dev = vorn.UARTInterface.get_device(sim.port, args.baud)
        try:
            yield dev
        finally:
            # Close the port before the simulator goes away.
            del dev
