"""Entry point of the `vorn` command."""
import argparse
import json
import logging
import os
import sys

from vorn_bridge import values
from .device import CliError, describe, parse_target

PROG = "vorn"

EPILOG = """\
device: --port PATH [--baud N], --usb [N|SERIAL|index=N|serial=S], --sim (a
virtual bridge for this command), or VORN_DEVICE (/dev/ttyACM0,
socket://HOST:PORT, usb:0, usb:SERIAL, usb:index=N, usb:serial=S, sim); with none, the one bridge that
`vorn list` finds. These options, --json, -v and
--trace go before or after the command. Numbers: 80, 0x50, 0b1010000. Bytes:
0x01 0x02, 01:02:03 or 010203, every digit hex as in a hex dump (0b01 is 0b 01). CAN
identifiers and filters are hex as candump writes them: 123 is 0x123."""


# What `vorn ui` takes of them: its page has no JSON output and traces by itself.
NOT_FOR_UI = ("--json", "--trace")


def _global_options(parser, suppress, leave=()):
    """The options every command takes, wherever they are typed: the main
    parser keeps the defaults, a command's own copy only what is typed there;
    `leave` names the ones a command does not take."""
    default = (lambda value: argparse.SUPPRESS) if suppress else (lambda value: value)
    group = parser.add_argument_group("device and output")
    group.add_argument("--port", metavar="PATH", default=default(None),
                       help="serial port of the bridge, e.g. /dev/ttyACM0, or a bridge that "
                            "vorn-serve serves: socket://HOST:PORT")
    group.add_argument("--baud", type=values.ranged(1, 0x7FFFFFFF, "a baud rate"),
                       default=default(115200), help="baud rate of --port (115200)")
    group.add_argument("--usb", metavar="N|SERIAL", default=default(None),
                       help="a bridge on USB: the only one, the N-th, or by serial; "
                            "index=N or serial=S where a serial of digits could mean "
                            "either (write --usb=N when a number follows)")
    group.add_argument("--sim", action="store_true", default=default(False),
                       help="start a virtual bridge (vorn-sim) for this command; "
                            "VORN_SIM_ARGS passes it options, e.g. '--can-traffic 0.1'")
    if "--json" not in leave:
        group.add_argument("--json", action="store_true", default=default(False),
                           help="print one JSON document on stdout")
    group.add_argument("-v", "--verbose", action="store_true", default=default(False),
                       help="more detail; tracebacks on errors")
    if "--trace" not in leave:
        group.add_argument("--trace", action="store_true", default=default(False),
                           help="log every request and response frame on stderr")


def _index_option(parser, what):
    parser.add_argument("-i", "--index", type=values.index, default=0,
                        help="%s instance (default 0)" % what)


class _Bytes(argparse.Action):
    """Joins the byte lists of several words into one list."""

    def __call__(self, parser, namespace, words, option_string=None):
        setattr(namespace, self.dest, values.flatten(words))


def _bytes_arg(parser, nargs="*", help="bytes to send"):
    parser.add_argument("data", nargs=nargs, type=values.byte_list, action=_Bytes,
                        metavar="BYTES", help=help)


def _dbc_option(parser, help):
    parser.add_argument("--dbc", action="append", default=[], metavar="FILE",
                        help=help + " (needs cantools: pip install 'vorn[can]')")


class _Builder:
    """Adds commands and their subcommands, each with the global options."""

    def __init__(self, parser):
        self.globals = argparse.ArgumentParser(add_help=False)
        _global_options(self.globals, suppress=True)
        self.ui_globals = argparse.ArgumentParser(add_help=False)
        _global_options(self.ui_globals, suppress=True, leave=NOT_FOR_UI)
        self.sub = parser.add_subparsers(dest="command", metavar="COMMAND")
        self.parsers = {}

    def command(self, name, help, func=None, parents=(), sub=None, description=None):
        """A command (`info`) or, with `sub`, a subcommand (`i2c scan`, `spi flash id`)."""
        parents = list(parents)
        if sub is None:
            own = self.ui_globals if func == "ui" else self.globals
            p = self.sub.add_parser(name, help=help, description=description or help,
                                    parents=parents + [own], allow_abbrev=False)
            self.parsers[(name,)] = p
        else:
            group, subs = sub
            p = subs.add_parser(name, help=help, description=description or help,
                                parents=parents + [self.globals], allow_abbrev=False)
            self.parsers[_path(group) + (name,)] = p
        if func is not None:
            p.set_defaults(func=func)
        return p

    def group(self, name, help):
        p = self.sub.add_parser(name, help=help, description=help, parents=[self.globals],
                                allow_abbrev=False)
        self.parsers[(name,)] = p
        subs = p.add_subparsers(dest="action", metavar="ACTION", required=True)
        return (name, subs)

    def subgroup(self, name, help, group, description=None):
        """A subcommand with actions of its own (`spi flash`)."""
        parent, subs = group
        p = subs.add_parser(name, help=help, description=description or help,
                            parents=[self.globals], allow_abbrev=False)
        path = _path(parent) + (name,)
        self.parsers[path] = p
        return (path, p.add_subparsers(dest="op", metavar="OPERATION", required=True))


def _path(group):
    return group if isinstance(group, tuple) else (group,)


def _version():
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version("vorn")
    except PackageNotFoundError:
        return "unknown"


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description="List, inspect and drive vorn bridges.", epilog=EPILOG,
        allow_abbrev=False,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="%(prog)s " + _version())
    _global_options(parser, suppress=False)
    b = _Builder(parser)

    b.command("list", "bridges on USB and serial ports that answer as one",
              func="list", description=(
                  "Every bridge on USB, and every serial port among /dev/ttyACM*, "
                  "/dev/ttyUSB* and VORN_PORTS (paths or patterns separated by ':', "
                  "e.g. VORN_PORTS=/dev/ttyS1:/dev/serial/by-id/*) that answers the "
                  "serial number query. Each port is opened, asked once and closed "
                  "again; silent ones take 2 s, all at once. -v also shows the ports "
                  "that did not answer."))
    b.command("info", "serial, size limits and instance counts", func="info")
    b.command("help", "help on a command, e.g. `vorn help i2c scan`").add_argument(
        "topic", nargs="*", metavar="COMMAND")
    p = b.command("ui", "a control center for the bridge in the browser", func="ui",
                  description=(
                      "Serve a web page that drives the bridge: GPIO, ADC plot, DAC and PWM, "
                      "I2C scan and EEPROM, SPI and its flash, a UART terminal, a CAN trace, LIN, "
                      "and a trace of every "
                      "exchange. The first line printed is the page's URL; Ctrl-C stops it. "
                      "Without a device the page starts on its Connect tab. "
                      "Needs the ui extra: pip install 'vorn[ui]'."))
    p.add_argument("--listen", type=values.listen_address, default=("127.0.0.1", 0),
                   metavar="HOST:PORT",
                   help="where to serve the page (127.0.0.1 and a free port). The URL "
                        "printed carries a token that the page needs, on loopback too")
    p.add_argument("--no-browser", action="store_true", help="do not open a browser")
    p.add_argument("--share", nargs="?", type=values.listen_address, const=("127.0.0.1", 7741),
                   metavar="HOST:PORT",
                   help="serve the bridge with vorn-serve too (default 127.0.0.1:7741), so that other "
                        "programs open it as socket://HOST:PORT beside the page, each receiving every "
                        "frame; the page shows the name in its header. Anyone who can connect drives "
                        "the bridge: another host than 127.0.0.1 only on a network you trust")
    _dbc_option(p, "a CAN database (.dbc, .kcd, .sym, .arxml) the CAN tab decodes frames with; "
                   "repeatable, and more can be loaded from the page")
    p.add_argument("--log-dir", default=".", metavar="DIR",
                   help="the folder the CAN tab writes its logs in (the current one); the page "
                        "names a file there, never a path")
    b.command("completion", "print a bash completion script",
              description="Print a bash completion script: "
                          "`source <(vorn completion)` or save it under "
                          "~/.local/share/bash-completion/completions/vorn"
              ).set_defaults(func="completion")

    # I2C
    i2c = argparse.ArgumentParser(add_help=False)
    _index_option(i2c, "I2C bus")
    i2c.add_argument("--freq", choices=["standard", "fast", "fast-plus", "high", "ultra"],
                     help="set the bus speed class first")
    g = b.group("i2c", "I2C: scan, read, write, write-then-read")
    p = b.command("scan", "show the 7-bit addresses that acknowledge", "i2c_scan", [i2c], g,
                  description=(
                      "Show an i2cdetect-style grid of the addresses that acknowledge. "
                      "Like i2cdetect, the scan sends each address a one-byte read at "
                      "0x30-0x37 and 0x50-0x5f (where EEPROMs live, some of which take "
                      "an empty write as a command) and an empty write (address and "
                      "write bit, no data) elsewhere; --probe picks one for all. An "
                      "address that does not acknowledge shows as --."))
    p.add_argument("--probe", choices=["auto", "read", "write"], default="auto",
                   help="what each address is sent (auto)")
    p.add_argument("--first", type=values.i2c_address, default=0x08,
                   help="first address (0x08)")
    p.add_argument("--last", type=values.i2c_address, default=0x77,
                   help="last address (0x77)")
    p = b.command("read", "read N bytes from a target", "i2c_read", [i2c], g)
    p.add_argument("addr", type=values.i2c_address, metavar="ADDR")
    p.add_argument("n", type=values.count, metavar="N")
    p = b.command("write", "write bytes to a target", "i2c_write", [i2c], g)
    p.add_argument("addr", type=values.i2c_address, metavar="ADDR")
    _bytes_arg(p)
    p = b.command("xfer", "write bytes, then read --read N bytes in one transaction",
                  "i2c_xfer", [i2c], g)
    p.add_argument("addr", type=values.i2c_address, metavar="ADDR")
    _bytes_arg(p)
    p.add_argument("--read", type=values.count, required=True, metavar="N",
                   help="bytes to read after the write")
    _eeprom_commands(b, b.subgroup("eeprom", "24Cxx EEPROM: read, write, verify", g, description=(
        "A 24Cxx EEPROM on the bus: read it to a file, write a file (split at its pages, each "
        "write cycle waited out), verify. A progress bar shows on operations longer than a "
        "second.")), i2c)

    # SPI
    spi = argparse.ArgumentParser(add_help=False)
    _index_option(spi, "SPI bus")
    spi.add_argument("--mode", type=values.ranged(0, 3, "an SPI mode"),
                     help="clock polarity and phase, 0-3")
    spi.add_argument("--freq", type=values.frequency, metavar="HZ",
                     help="clock frequency, e.g. 1000000, 1M or 400k")
    order = spi.add_mutually_exclusive_group()
    order.add_argument("--msb-first", dest="msb", action="store_const", const=True,
                       help="most significant bit first")
    order.add_argument("--lsb-first", dest="msb", action="store_const", const=False,
                       help="least significant bit first")
    g = b.group("spi", "SPI: full-duplex transfer, read")
    p = b.command("xfer", "send bytes and print the bytes clocked in meanwhile",
                  "spi_xfer", [spi], g)
    _bytes_arg(p, nargs="+")
    p = b.command("read", "clock in N bytes", "spi_read", [spi], g)
    p.add_argument("n", type=values.count, metavar="N")
    _flash_commands(b, b.subgroup("flash", "SPI NOR flash: identify, read, write, erase, verify", g,
                                  description=(
                                      "The SPI NOR flash on the bus (JEDEC ID, SFDP): read it to "
                                      "a file, write a file (erasing only the sectors that must "
                                      "be, keeping the bytes around the range), erase, verify. "
                                      "A progress bar shows on operations longer than a second.")),
                    spi)

    # GPIO, ADC, DAC, PWM
    line = values.ranged(0, 65535, "a GPIO line")
    g = b.group("gpio", "GPIO lines: read, drive, configure")
    p = b.command("get", "read a line's level", "gpio_get", sub=g)
    p.add_argument("line", type=line, metavar="LINE")
    p = b.command("set", "drive a line (configure it as output first: gpio mode LINE output)",
                  "gpio_set", sub=g)
    p.add_argument("line", type=line, metavar="LINE")
    p.add_argument("level", type=values.level, metavar="LEVEL", help="0, 1, low, high, off, on")
    p = b.command("mode", "configure a line's direction, pulls and initial level", "gpio_mode",
                  sub=g)
    p.add_argument("line", type=line, metavar="LINE")
    p.add_argument("dir", choices=["input", "output", "open-drain", "open-source"])
    p.add_argument("--pull", choices=["none", "up", "down", "both"], default="none",
                   help="pull resistors (none)")
    p.add_argument("--init", type=values.level, default=False, metavar="LEVEL",
                   help="level driven from the start (0)")
    channel = values.ranged(0, 65535, "a channel")
    g = b.group("adc", "ADC: take a reading")
    p = b.command("read", "print one raw reading", "adc_read", sub=g)
    p.add_argument("channel", type=channel, metavar="CHANNEL")
    g = b.group("dac", "DAC: set an output")
    p = b.command("set", "set the raw output value", "dac_set", sub=g)
    p.add_argument("channel", type=channel, metavar="CHANNEL")
    p.add_argument("value", type=values.ranged(-0x80000000, 0x7FFFFFFF, "a 32-bit value"),
                   metavar="VALUE")
    g = b.group("pwm", "PWM: set an output's two times")
    p = b.command("set", "set the output's two times (the bridge's time_a and time_b)",
                  "pwm_set", sub=g)
    p.add_argument("channel", type=channel, metavar="CHANNEL")
    for name in ("time_a", "time_b"):
        p.add_argument(name, type=values.pwm_time, metavar=name.upper(),
                       help="seconds or with a unit: 0.001, 1ms, 20us, 500ns (up to 2.147 s)")

    # UART
    uart = argparse.ArgumentParser(add_help=False)
    _index_option(uart, "UART")
    uart.add_argument("--line", type=values.line_settings, metavar="BAUD[,8N1]",
                      help="set the line first, e.g. 9600 or 19200,7E2 (bits 5-9, parity "
                           "N/O/E/M/S, stop bits 0.5/1/1.5/2)")
    g = b.group("uart", "the bridge's own UARTs: send, receive")
    p = b.command("send", "send bytes (or --text) out of the UART", "uart_send", [uart], g)
    _bytes_arg(p)
    p.add_argument("--text", help="send this text (UTF-8) instead of bytes")
    p = b.command("recv", "print up to N received bytes", "uart_recv", [uart], g)
    p.add_argument("n", type=values.ranged(1, 65535, "a count"), metavar="N")
    p.add_argument("--timeout", type=values.duration, default=0.0, metavar="SECONDS",
                   help="keep asking until N bytes came or this time passed (0: ask once)")
    p.add_argument("--text", action="store_true", help="print the bytes as text")

    # LIN
    lin = argparse.ArgumentParser(add_help=False)
    _index_option(lin, "LIN bus")
    lin.add_argument("--mode", choices=["commander", "responder"], help="set the role first")
    lin.add_argument("--rate", type=values.ranged(1, 0x7FFFFFFF, "a bit rate"), metavar="BPS",
                     help="set the bit rate first, e.g. 19200")
    lin_id = values.ranged(0, 0x3F, "a LIN identifier")
    g = b.group("lin", "LIN: send a frame, fetch one")
    p = b.command("send", "hand the bridge one frame (a responder keeps it as its answer "
                          "to that identifier)", "lin_send", [lin], g)
    p.add_argument("id", type=lin_id, metavar="ID")
    _bytes_arg(p, help="0-8 data bytes")
    p.add_argument("--checksum", choices=["classic", "enhanced", "auto"], default="enhanced",
                   help="checksum model (enhanced)")
    p = b.command("recv", "fetch one received frame", "lin_recv", [lin], g)
    p.add_argument("id", type=lin_id, nargs="?", metavar="ID",
                   help="the identifier to ask for (default: any: each identifier "
                        "0x00-0x3f in turn, until one has a frame)")
    p.add_argument("--timeout", type=values.duration, default=0.0, metavar="SECONDS",
                   help="keep asking until a frame came or this time passed (0: ask once)")

    # CAN
    can = argparse.ArgumentParser(add_help=False)
    _index_option(can, "CAN controller")
    can.add_argument("--bitrate", type=values.ranged(1, 0x7FFFFFFF, "a bit rate"), metavar="BPS",
                     help="set the nominal bit rate first, e.g. 500000")
    can.add_argument("--data-bitrate", type=values.ranged(1, 0x7FFFFFFF, "a bit rate"),
                     metavar="BPS", help="CAN FD data phase bit rate (default: --bitrate)")
    g = b.group("can", "CAN: send a frame, dump the bus")
    p = b.command("send", "send one frame, or a database's message by its signals", "can_send",
                  [can], g, description=(
                      "Send one frame: ID and BYTES, or with --dbc a message of the database "
                      "by name and its signals' values (vorn can send --dbc bench.dbc "
                      "EngineData EngineSpeed=1250 Gear=D); a signal not given takes its "
                      "initial value, else 0."))
    # Read once the parser knows whether --dbc was given: a message's name
    # and SIGNAL=VALUE words are no identifier and bytes.
    p.add_argument("id", metavar="ID",
                   help="identifier in hex as candump writes it (123 and 0x123 are both "
                        "0x123); above 7FF makes an extended frame. With --dbc: the "
                        "message's name")
    p.add_argument("data", nargs="*", metavar="BYTES",
                   help="data bytes (up to 8, or 64 with --fd). With --dbc: SIGNAL=VALUE, "
                        "a number or a choice's name")
    _dbc_option(p, "encode the message named instead of ID with this database (.dbc, .kcd, "
                   ".sym, .arxml; repeatable)")
    p.add_argument("--ext", action="store_true", help="extended frame even for a small ID")
    p.add_argument("--fd", action="store_true", help="CAN FD frame")
    p.add_argument("--brs", action="store_true", help="CAN FD: switch bit rate for the data")
    p.add_argument("--remote", action="store_true", help="remote frame (no data; see --dlc)")
    p.add_argument("--dlc", type=values.ranged(0, 8, "a length"),
                   help="length a remote frame requests (0); a data frame's length is "
                        "its bytes")
    p.set_defaults(check="can_send")
    p = b.command("dump", "print received frames until Ctrl-C", "can_dump", [can], g,
                  description=(
                      "Print every frame the controller receives, one candump-like line "
                      "each (interface, identifier, [length], bytes), until Ctrl-C or "
                      "--count frames. With --json, one document of all frames at the end."))
    p.add_argument("--filter", type=values.can_filter, metavar="ID:MASK",
                   help="only frames with (id ^ ID) & MASK == 0, hex as candump: 123:7FF; "
                        "set on the controller for the dump, opened again after it")
    p.add_argument("--queued", action="store_true",
                   help="also print the frames the controller held before the dump "
                        "started (by default they are discarded, as a new CAN socket "
                        "starts empty)")
    p.add_argument("--count", type=values.ranged(1, 2**31, "a count"), metavar="N",
                   help="stop after N frames")
    p.add_argument("-t", "--timestamp", action="store_true", help="prefix each line with the "
                                                                   "host time")
    p.add_argument("--listen-only", action="store_true",
                   help="put the controller in listen-only mode first (it stays so)")
    p.add_argument("--log", metavar="FILE", help="also write FILE.asc or FILE.blf for "
                                                 "python-can's tools (needs python-can)")
    _dbc_option(p, "print the message and signals of each frame this database (.dbc, "
                   ".kcd, .sym, .arxml; repeatable) knows; --json adds \"message\" and "
                   "\"signals\"")
    p.set_defaults(check="can_dump")
    return parser, b.parsers


def _range_options(p, what):
    p.add_argument("--offset", type=values.byte_size, default=0, metavar="BYTES",
                   help="where in the %s to start (0); 0x10000, 64K" % what)
    p.add_argument("--length", type=values.byte_size, metavar="BYTES",
                   help="how many bytes (default: to the end of the %s, or the file's)" % what)


def _flash_commands(b, g, spi):
    flash = argparse.ArgumentParser(add_help=False)
    _range_options(flash, "flash")
    flash.add_argument("--size", type=values.byte_size, metavar="BYTES",
                       help="the part's size, for a part with neither SFDP nor a known JEDEC ID")
    b.command("id", "identify the part: name, JEDEC ID, size, erase sizes", "flash_id", [spi, flash], g)
    p = b.command("read", "read the flash (or --offset/--length of it) into FILE", "flash_read",
                  [spi, flash], g)
    p.add_argument("file", metavar="FILE")
    p = b.command("write", "write FILE at --offset, erasing what must be, then verify",
                  "flash_write", [spi, flash], g)
    p.add_argument("file", metavar="FILE")
    p.add_argument("--no-verify", action="store_true", help="do not read the range back")
    b.command("erase", "erase the flash (or --offset/--length on sector boundaries)", "flash_erase",
              [spi, flash], g)
    p = b.command("verify", "compare the flash at --offset with FILE", "flash_verify", [spi, flash], g)
    p.add_argument("file", metavar="FILE")


def _eeprom_commands(b, g, i2c):
    from .memory import eeprom_size
    eeprom = argparse.ArgumentParser(add_help=False)
    eeprom.add_argument("--addr", type=values.i2c_address, default=0x50,
                        help="its 7-bit address (0x50)")
    eeprom.add_argument("--size", type=eeprom_size, required=True, metavar="PART|BYTES",
                        help="the part, 24c02 .. 24c1024, or its size in bytes")
    eeprom.add_argument("--page", type=values.ranged(1, 65536, "a page size"), metavar="BYTES",
                        help="its write page (default: the 24Cxx part's)")
    _range_options(eeprom, "EEPROM")
    for name, help in (("read", "read the EEPROM (or --offset/--length of it) into FILE"),
                       ("write", "write FILE at --offset, then verify"),
                       ("verify", "compare the EEPROM at --offset with FILE")):
        p = b.command(name, help, "eeprom_" + name, [i2c, eeprom], g)
        p.add_argument("file", metavar="FILE")
        if name == "write":
            p.add_argument("--no-verify", action="store_true", help="do not read the range back")


# -------------------------------------------------------------------- --usb

def _usb_values(argv, words):
    """`--usb` takes a value only as --usb=V or when the next word is an index
    or a serial; `vorn --usb info` and `vorn i2c read --usb 0x50 4` leave the
    next word to the command. Returns argv with every --usb written as
    --usb=V (empty V: the only bridge on USB)."""
    out = []
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--":
            out += argv[i:]
            break
        if word == "--usb":
            nxt = argv[i + 1] if i + 1 < len(argv) else None
            if nxt is not None and not nxt.startswith("-") and (
                    nxt.isdigit() or (nxt not in words and not _numeric(nxt))):
                out.append("--usb=" + nxt)
                i += 2
                continue
            out.append("--usb=")
        else:
            out.append(word)
        i += 1
    return out


def _numeric(word):
    try:
        values.parse_int(word)
        return True
    except argparse.ArgumentTypeError:
        return False


def _late_bytes(parsers, args, extra):
    """argparse gives a BYTES list only the words before the first option
    (`can send 0x123 --fd 01 02` leaves 01 02 over): those words join it."""
    sub = parsers.get((args.command, getattr(args, "action", None)), parsers.get((args.command,)))
    if not extra:
        return
    if hasattr(args, "data") and not any(w.startswith("-") and not _numeric(w) for w in extra):
        if args.func == "can_send":
            args.data = args.data + extra      # words, read with the rest later
            return
        try:
            args.data = args.data + values.flatten(values.byte_list(w) for w in extra)
            return
        except argparse.ArgumentTypeError as e:
            sub.error("argument BYTES: %s" % e)
    (sub or parsers[()]).error("unrecognized arguments: %s" % " ".join(extra))


def _target(parser, args):
    given = [t for t in (("port", args.port) if args.port else None,
                         ("usb", args.usb) if args.usb is not None else None,
                         ("sim", None) if args.sim else None) if t]
    if len(given) > 1:
        parser.error("choose one of --port, --usb and --sim")
    if given:
        return given[0]
    env = os.environ.get("VORN_DEVICE", "").strip()
    return parse_target(env) if env else None


def _trace_on():
    os.environ["VORN_TRACE"] = "1"
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    log = logging.getLogger("vorn.trace")
    log.setLevel(logging.DEBUG)
    log.addHandler(handler)


def _out(line):
    print(line, flush=True)


def _emit(args, text, doc):
    if args.json:
        # Pretty for a person, one line for a pipe.
        print(json.dumps(doc, indent=2 if sys.stdout.isatty() else None))
    elif text:
        print(text)


def _fail(args, where, exc):
    """One line on stderr: the device, the module's message and its cause,
    and what to do."""
    from vorn_bridge.explain import explain
    if args.verbose:
        import traceback
        traceback.print_exception(exc)
    if isinstance(exc, CliError):
        line = str(exc)
    else:
        line = explain(exc, where)
        if where:
            line = "%s: %s" % (where, line)
    print("%s: %s" % (PROG, line), file=sys.stderr)
    return 1


def _table(rows):
    """Rows of cells, each column as wide as its widest cell."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1]
            for row in rows]


def _list(args, target):
    from .device import scan, start_sim
    extra = [args.port] if args.port else []
    sim = None
    if target and target[0] == "sim":
        sim = start_sim()
        extra.append(sim.port)
    try:
        bridges, quiet, usb_error = scan(args.baud, extra)
    finally:
        if sim is not None:
            sim.stop()
    for b in bridges:
        if sim is not None and b["device"] == sim.port:
            # Its pty goes with it: only --sim reaches one again.
            b.update(device="sim", reach=["--sim"])
    doc = {"bridges": bridges}
    if usb_error:
        doc["usb_error"] = usb_error
    if args.verbose:
        doc["quiet"] = quiet
    lines = _table([("DEVICE", "SERIAL", "REACH WITH")] + [
        (b["device"], b["serial"], " | ".join(b["reach"])) for b in bridges]) if bridges else [
        "no vorn bridge found on USB or on /dev/ttyACM*, /dev/ttyUSB* "
        "(VORN_PORTS=PATH:PATH adds ports to probe)", SIM_HINT]
    lines += ["%s: %s" % (b["device"], b["note"]) for b in bridges if "note" in b]
    if args.verbose and quiet:
        lines += ["", "ports that did not answer as a bridge:"]
        lines += ["  " + line for line in _table([(q["port"], q["error"]) for q in quiet])]
    if usb_error:
        print("%s: usb: not searched: %s" % (PROG, usb_error), file=sys.stderr)
    _emit(args, "\n".join(lines).rstrip(), doc)
    return 0


SIM_HINT = ("no hardware? `vorn --sim COMMAND` runs a command on a virtual bridge of its own; "
            "a running vorn-sim prints its port on its first line: --port THAT_PATH "
            "(or VORN_PORTS=THAT_PATH vorn list)")


def _completion(parsers):
    """A bash completion script for the command tree and its options."""
    tree = {}
    for path, p in parsers.items():
        if not path:
            continue
        opts = [o for a in p._actions for o in a.option_strings]
        tree[" ".join(path)] = opts
    groups = {}
    for path in parsers:
        if len(path) >= 2:
            groups.setdefault(" ".join(path[:-1]), []).append(path[-1])
    top = sorted({p[0] for p in parsers if p})
    cases = []
    for key, opts in sorted(tree.items()):
        subs = " ".join(groups.get(key, []))
        cases.append('    "%s") words="%s %s" ;;' % (key, subs, " ".join(opts)))
    return """_vorn() {
  local cur=${COMP_WORDS[COMP_CWORD]} path="" w words
  for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case "$w" in -*) ;; *) case "$path${path:+ }$w" in %s) path="$path${path:+ }$w" ;; esac ;; esac
  done
  case "$path" in
%s
    *) words="%s --help --version" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -o default -F _vorn vorn
""" % ("|".join('"%s"' % k for k in sorted(tree)), "\n".join(cases), " ".join(top))


def main(argv=None):
    parser, parsers = build_parser()
    parsers[()] = parser
    argv = sys.argv[1:] if argv is None else list(argv)
    words = {w for path in parsers for w in path}
    args, extra = parser.parse_known_args(_usb_values(argv, words))
    _late_bytes(parsers, args, extra)
    if args.command is None:
        parser.print_help()
        return 2
    if args.command == "help":
        key = tuple(args.topic)
        if key not in parsers:
            parser.error("no command %r; commands: %s" % (" ".join(key), ", ".join(
                sorted({p[0] for p in parsers if p}))))
        parsers[key].print_help()
        return 0
    if args.func == "completion":
        print(_completion(parsers), end="")
        return 0
    if args.func == "ui":
        given = [o for o in NOT_FOR_UI if getattr(args, o[2:])]
        if given:
            parsers[("ui",)].error("%s means nothing to the page" % " and ".join(given))
    target = _target(parser, args)
    if args.trace:
        _trace_on()
    if args.func == "ui":
        return _ui(args, target)
    # The module is imported only now, so that --trace takes effect.
    from . import commands
    from .device import opened

    try:
        _check(args, commands)
    except ValueError as e:
        parsers[(args.command, args.action)].error(str(e))
    where = describe(target) if target else None
    try:
        if args.func == "list":
            return _list(args, target)
        with opened(target, args.baud) as (name, dev):
            where = args.device_name = name
            func = getattr(commands, args.func)
            if args.func == "can_dump":
                text, doc = func(dev, args, _out)
            else:
                text, doc = func(dev, args)
            _emit(args, text, doc)
    except commands.Unfinished as e:
        # What came before the failure, then the failure.
        _emit(args, None, e.doc)
        return _fail(args, where, e.error)
    except BrokenPipeError:
        # `vorn can dump | head`: the reader has gone; nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (CliError, RuntimeError, TypeError, ValueError, OSError) as e:
        return _fail(args, where, e)
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    return 0


def _ui(args, target):
    # The page's worker process opens the bridge; this one serves the page.
    from .ui import serve
    try:
        return serve(target, args.baud, args.listen, not args.no_browser, args.share,
                     args.dbc, args.log_dir)
    except CliError as e:
        return _fail(args, None, e)
    except KeyboardInterrupt:
        return 0


def _check(args, commands):
    """Usage mistakes a parser cannot see, found before any bridge is looked for."""
    if args.func in ("can_send", "can_dump"):
        args.databases = commands.databases(args)
    if args.func == "can_send":
        args.frame = commands.can_frame(args)
    if getattr(args, "data_bitrate", None) is not None and args.bitrate is None:
        raise ValueError("--data-bitrate needs --bitrate")
    if args.func == "can_dump" and args.log and not args.log.lower().endswith((".asc", ".blf")):
        raise ValueError("--log writes .asc or .blf files, not %r" % args.log)
    if args.func == "uart_send" and args.text is not None and args.data:
        raise ValueError("give bytes or --text, not both: %d bytes and --text %r"
                         % (len(args.data), args.text))
    if args.func == "lin_send" and len(args.data) > 8:
        raise ValueError("a LIN frame carries at most 8 bytes, not %d" % len(args.data))
    if args.func == "i2c_scan" and args.first > args.last:
        raise ValueError("--first 0x%02x is above --last 0x%02x" % (args.first, args.last))


if __name__ == "__main__":
    sys.exit(main())
