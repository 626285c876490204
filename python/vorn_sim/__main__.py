"""Entry point of the `vorn-sim` command: a virtual bridge device on a pty."""

import argparse
import sys

from .model import GPIO, DeviceModel, kind_id
from .parts import EEPROM_PARTS, parse_size
from .wait import WAYS


def _count(text):
    kind, _, n = text.partition("=")
    try:
        return kind_id(kind), int(n)
    except ValueError as e:
        raise argparse.ArgumentTypeError("expected KIND=N, e.g. CAN=2 (%s)" % e) from None


def _flash_size(text):
    try:
        parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


def _eeprom_part(text):
    if text.lower() not in EEPROM_PARTS:
        raise argparse.ArgumentTypeError("expected one of %s" % ", ".join(EEPROM_PARTS))
    return text.lower()


def _wire(text):
    a, sep, b = text.partition(":")
    if not (sep and a.isdigit() and b.isdigit()) or a == b:
        raise argparse.ArgumentTypeError("expected A:B, two different GPIO lines, e.g. 0:7 (not %r)" % text)
    return int(a), int(b)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        prog="vorn-sim",
        description="Serve a virtual vorn bridge device on a pseudo-terminal. "
                    "The first line on stdout is the port to open.")
    parser.add_argument("--req-max", type=int, default=512, help="largest request payload (512)")
    parser.add_argument("--resp-max", type=int, default=512, help="largest response payload (512)")
    parser.add_argument("--serial", default="VORN-SIM-0001", help="serial identification")
    parser.add_argument("--count", type=_count, action="append", default=[], metavar="KIND=N",
                        help="instances of a kind, e.g. CAN=2 (repeatable)")
    parser.add_argument("--control", metavar="PATH", help="unix socket for test control")
    parser.add_argument("--can-traffic", type=float, metavar="SECONDS",
                        help="put a frame on CAN instance 0's bus every SECONDS")
    parser.add_argument("--can-dbc", action="append", metavar="FILE",
                        help="put the messages of this CAN database (.dbc, .kcd, .sym, .arxml; "
                             "repeatable) on CAN instance 0's bus at their cycle times (else "
                             "every 100 ms), their signals moving within their ranges; needs "
                             "cantools")
    parser.add_argument("--can-wired", action="store_true",
                        help="all CAN instances on one bus, as CAN0 wired to CAN1 on a bench")
    parser.add_argument("--spi-flash", metavar="SIZE", type=_flash_size,
                        help="a SPI NOR flash of SIZE (e.g. 4M, 64K to 16M) on SPI 0")
    parser.add_argument("--eeprom", metavar="PART", type=_eeprom_part,
                        help="a 24Cxx EEPROM (24c02 to 24c1024) at 0x50 on I2C 0")
    parser.add_argument("--gpio-wire", type=_wire, action="append", default=[], metavar="A:B",
                        help="GPIO lines A and B joined by a wire: each reads the level the other "
                             "drives (repeatable)")
    parser.add_argument("--link", metavar="PATH",
                        help="a symbolic link PATH to the pty, a name that stays the same from one "
                             "start to the next; removed at exit")
    parser.add_argument("--replay", metavar="SESSION",
                        help="serve the exchanges recorded in SESSION (a VORN_RECORD file) instead "
                             "of the device model")
    parser.add_argument("--device", metavar="ID",
                        help="with --replay: the recorded device to serve (needed when there are several)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print every exchange on stderr, as VORN_TRACE does on the host")
    parser.add_argument("--wait", choices=WAYS,
                        help="how to wait for the pty: poll, or select as on macOS, whose poll() does "
                             "not support ttys (default: VORN_SIM_WAIT, else the system's own)")
    parser.add_argument("--stop-on-stdin-eof", action="store_true",
                        help="exit when stdin closes (used when a test runner owns the process)")
    args = parser.parse_args(argv)
    if args.device is not None and args.replay is None:
        parser.error("--device needs --replay")
    for given in ("can_traffic", "can_dbc", "gpio_wire", "spi_flash", "eeprom"):
        if args.replay is not None and getattr(args, given) not in (None, []):
            parser.error("--%s cannot be used with --replay" % given.replace("_", "-"))
    return args


def main(argv=None):
    args = parse_args(argv)
    from .server import PtyServer     # POSIX-only; the model stays importable anywhere
    try:
        if args.replay is not None:
            from .replay import Replay
            model = Replay(args.replay, args.device)
        else:
            model = DeviceModel(serial=args.serial, req_max=args.req_max, resp_max=args.resp_max,
                                counts=dict(args.count), can_wired=args.can_wired,
                                spi_flash=args.spi_flash, eeprom=args.eeprom)
            lines = model.count(GPIO)
            for a, b in args.gpio_wire:
                if max(a, b) >= lines:
                    raise ValueError("--gpio-wire %d:%d: the bridge has GPIO lines 0 to %d (more with "
                                     "--count GPIO=N)" % (a, b, lines - 1))
            model.set(gpio_wires=args.gpio_wire)
        server = PtyServer(model, control_path=args.control, can_traffic=args.can_traffic,
                           stop_on_stdin_eof=args.stop_on_stdin_eof, wait_way=args.wait,
                           can_dbc=args.can_dbc, link=args.link)
        if args.verbose:
            from .verbose import printer
            server.trace = printer(server.port)
    except (ValueError, OSError) as e:
        print("vorn-sim: %s" % e, file=sys.stderr)
        return 2
    try:
        server.serve(ready=lambda: print(server.port, flush=True))
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
