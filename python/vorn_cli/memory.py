"""`vorn spi flash ...` and `vorn i2c eeprom ...`: the memories on a board,
through vorn_parts. Each command returns (text, document) as the others do."""
import contextlib
import functools
import os
import sys
import time

from vorn_bridge.values import byte_size

from .device import CliError

# A bar appears once an operation has run this long.
BAR_DELAY = 1.0


def eeprom_size(text):
    """A 24Cxx part name (its size and page) or a byte count."""
    from vorn_parts import EEPROM_PARTS

    if text.lower() in EEPROM_PARTS:
        return text.lower()
    return byte_size(text)


class Bar:
    """Progress on stderr for vorn_parts' callback: a tqdm bar per stage once
    the operation has run for BAR_DELAY s, and only to a terminal."""

    def __init__(self, enabled=None):
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self.started = time.monotonic()
        self.bar, self.stage = None, None

    def __call__(self, stage, done, total):
        if not self.enabled:
            return
        if stage != self.stage:
            self.close()
            self.stage = stage
        if self.bar is None:
            if time.monotonic() - self.started < BAR_DELAY:
                return
            from tqdm import tqdm

            self.bar = tqdm(total=total, desc=stage, unit="B", unit_scale=True, unit_divisor=1024,
                            leave=False, file=sys.stderr)
        self.bar.update(done - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _reported(func):
    """A part's refusal or failure as the command's one line: what, which and where."""
    @functools.wraps(func)
    def command(dev, args):
        from vorn_parts import PartError

        try:
            return func(dev, args)
        except (PartError, ValueError) as e:
            raise CliError(args.device_name, str(e)) from e
    return command


def _read_file(args, size):
    """The file's bytes for [--offset, the part's end); --length takes that many of them."""
    limit = min(_length(args, size), size - args.offset)
    try:
        with open(args.file, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise CliError(args.file, e.strerror or str(e)) from None
    if args.length is not None:
        return data[:limit]
    if len(data) > limit:
        raise CliError(args.file, "larger than the %d bytes from 0x%x to the end of the part "
                                  "(--length takes the first bytes only)" % (limit, args.offset))
    return data


@contextlib.contextmanager
def _output(path):
    """A file opened for writing beside `path`, put in its place only when
    the block succeeds: a failed read leaves no half file, and a path that
    cannot be written fails before the part is read."""
    tmp = "%s.part-%d" % (path, os.getpid())
    try:
        f = open(tmp, "wb")
    except OSError as e:
        raise CliError(path, e.strerror or str(e)) from None
    try:
        with f:
            yield f
        os.replace(tmp, path)
    except OSError as e:
        raise CliError(path, e.strerror or str(e)) from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _length(args, size):
    if args.offset > size:
        raise CliError(None, "--offset 0x%x is beyond the part's %d bytes" % (args.offset, size))
    return size - args.offset if args.length is None else args.length


def _timed(doc, seconds):
    doc["seconds"] = round(seconds, 3)
    if seconds > 0 and doc.get("bytes"):
        doc["bytes_per_second"] = round(doc["bytes"] / seconds)
    return doc


def _rate(doc):
    return " in %.2f s (%.1f KiB/s)" % (doc["seconds"], doc.get("bytes_per_second", 0) / 1024) \
        if doc.get("bytes_per_second") else ""


# ------------------------------------------------------ what both parts do

def _read(args, part, doc):
    length = _length(args, part.size)
    started = time.monotonic()
    with _output(args.file) as out, Bar() as bar:
        data = part.read(args.offset, length, bar)
        out.write(data)
    doc = _timed(dict(doc, operation="read", offset=args.offset, bytes=len(data), file=args.file),
                 time.monotonic() - started)
    return "read %d bytes from 0x%x into %s%s" % (len(data), args.offset, args.file, _rate(doc)), doc


def _write(args, part, doc):
    """(summary of the part's write, document)."""
    data = _read_file(args, part.size)
    started = time.monotonic()
    with Bar() as bar:
        summary = part.write(args.offset, data, verify=not args.no_verify, progress=bar)
    return summary, _timed(dict(doc, operation="write", file=args.file, **summary),
                           time.monotonic() - started)


def _verify(args, part, doc):
    data = _read_file(args, part.size)
    started = time.monotonic()
    with Bar() as bar:
        part.verify(args.offset, data, bar)
    doc = _timed(dict(doc, operation="verify", offset=args.offset, bytes=len(data), file=args.file,
                      verified=True), time.monotonic() - started)
    return "%s matches 0x%x..0x%x" % (args.file, args.offset, args.offset + len(data)), doc


# ------------------------------------------------------------------- flash

def _flash(dev, args):
    """(SpiFlash, the document's start)."""
    from vorn_parts import SpiFlash

    from .commands import _spi_setup
    _spi_setup(dev, args)
    flash = SpiFlash(dev, args.index, size=args.size)
    return flash, {"device": args.device_name, "bus": args.index, "part": flash.info.as_dict()}


@_reported
def flash_id(dev, args):
    flash, doc = _flash(dev, args)
    info = flash.info
    text = ("part       %s\nJEDEC ID   %s\nsize       %d bytes (%d KiB)\nerase      %s\nfrom       %s"
            % (info.name, info.jedec.hex(" "), info.size, info.size >> 10,
               ", ".join("%d KiB" % (e.size >> 10) for e in info.erase),
               {"sfdp": "its SFDP table", "table": "the table of known parts",
                "given": "--size"}[info.source]))
    return text, doc


@_reported
def flash_read(dev, args):
    return _read(args, *_flash(dev, args))


@_reported
def flash_write(dev, args):
    summary, doc = _write(args, *_flash(dev, args))
    return ("wrote %d bytes at 0x%x (%d sectors erased with %d commands)%s%s" % (
        summary["bytes"], args.offset, summary["sectors_erased"], summary["erase_commands"],
        ", verified" if summary["verified"] else "", _rate(doc)), doc)


@_reported
def flash_erase(dev, args):
    flash, doc = _flash(dev, args)
    length = _length(args, flash.size)
    started = time.monotonic()
    with Bar() as bar:
        commands = flash.erase(args.offset, length, bar)
    doc = _timed(dict(doc, operation="erase", offset=args.offset, length=length,
                      erase_commands=commands), time.monotonic() - started)
    return "erased 0x%x..0x%x with %d commands in %.2f s" % (
        args.offset, args.offset + length, commands, doc["seconds"]), doc


@_reported
def flash_verify(dev, args):
    return _verify(args, *_flash(dev, args))


# ------------------------------------------------------------------ EEPROM

def _eeprom(dev, args):
    """(I2cEeprom, the document's start)."""
    from vorn_parts import EEPROM_PARTS, I2cEeprom

    from .commands import _i2c_setup
    if isinstance(args.size, str):
        size, page = EEPROM_PARTS[args.size]
        page = args.page or page
    else:
        size = args.size
        page = args.page or next((p for s, p in EEPROM_PARTS.values() if s == size), None)
        if page is None:
            raise CliError(None, "no 24Cxx part has %d bytes: give its --page" % size)
    eeprom = I2cEeprom(dev, args.addr, size, page, args.index)
    _i2c_setup(dev, args)
    return eeprom, {"device": args.device_name, "bus": args.index, "addr": eeprom.addr,
                    "size": eeprom.size, "page": eeprom.page}


@_reported
def eeprom_read(dev, args):
    return _read(args, *_eeprom(dev, args))


@_reported
def eeprom_write(dev, args):
    summary, doc = _write(args, *_eeprom(dev, args))
    return "wrote %d bytes at 0x%x in %d page writes%s%s" % (
        summary["bytes"], args.offset, summary["page_writes"],
        ", verified" if summary["verified"] else "", _rate(doc)), doc


@_reported
def eeprom_verify(dev, args):
    return _verify(args, *_eeprom(dev, args))
