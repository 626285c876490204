"""The worker's side of the flash and EEPROM sections: runs a vorn_parts
operation on the bridge, reporting its progress, and keeps the live panels
going between its commands."""
import time

# Progress reports to the page at most this often.
PROGRESS_PERIOD = 0.1


def run(worker, ident, kind, op, bus, options):
    """("flash" | "eeprom", "id" | "read" | "write" | "verify" | "erase", bus,
    {offset, length, data, verify, addr, part}) -> a dict for the page. A
    part's failure is the page's to show as it is, without a hint."""
    from vorn_parts import PartError

    from ..device import CliError
    try:
        return _run(worker, ident, kind, op, bus, options)
    except (PartError, ValueError) as e:
        raise CliError(None, str(e)) from e


def _run(worker, ident, kind, op, bus, options):
    from vorn_parts import EEPROM_PARTS, I2cEeprom, SpiFlash

    if kind == "flash":
        part = SpiFlash(worker.dev, bus)
        about = dict(part.info.as_dict(), kind="flash")
    elif kind == "eeprom":
        size, page = EEPROM_PARTS[options["part"]]
        part = I2cEeprom(worker.dev, options.get("addr", 0x50), size, page, bus)
        about = {"kind": "eeprom", "name": options["part"], "size": size, "page_size": page,
                 "addr": part.addr}
    else:
        raise ValueError("no such part %r" % kind)
    offset = options.get("offset", 0)
    if op == "id":
        if kind == "eeprom":
            part.read(0, 1)                      # it acknowledges, or this says it does not
        return about
    progress = _reporter(worker, ident)
    started = time.monotonic()
    if op == "read":
        length = options.get("length") or part.size - offset
        result = {"data": part.read(offset, length, progress), "offset": offset, "bytes": length}
    elif op == "write":
        result = part.write(offset, options["data"], verify=options.get("verify", True), progress=progress)
    elif op == "verify":
        part.verify(offset, options["data"], progress)
        result = {"offset": offset, "bytes": len(options["data"]), "verified": True}
    elif op == "erase" and kind == "flash":
        length = options.get("length") or part.size - offset
        result = {"offset": offset, "bytes": length, "erase_commands": part.erase(offset, length, progress)}
    else:
        raise ValueError("no operation %r on a %s" % (op, kind))
    return dict(result, part=about, seconds=round(time.monotonic() - started, 3))


def _reporter(worker, ident):
    last = [0.0]

    def progress(stage, done, total):
        now = time.monotonic()
        if now - last[0] >= PROGRESS_PERIOD or done == total:
            last[0] = now
            worker.conn.send(("progress", ident, stage, done, total))
        worker.keep_up()
    return progress
