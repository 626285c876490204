"""What each command does with an open `vorn.Device`: one function per
command, returning (text for the terminal, document for --json)."""
import time
from argparse import ArgumentTypeError

import vorn

from vorn_bridge import canframes, values
from vorn_bridge.canframes import drain
from .device import CliError, serial_of
from .memory import (eeprom_read, eeprom_verify, eeprom_write, flash_erase, flash_id,  # noqa: F401
                     flash_read, flash_verify, flash_write)
from vorn_bridge.values import hex_bytes

KINDS = [k for k in vorn.InstID.__members__ if k != "METADATA"]


def member(enum, choice):
    """An enumeration member from its command-line spelling (fast-plus)."""
    return getattr(enum, choice.upper().replace("-", "_"))


def bytes_doc(data):
    return {"data": list(data), "hex": bytes(data).hex()}


# ------------------------------------------------------------------ metadata

def info(dev, args):
    serial, note = serial_of(dev)
    doc = {"device": args.device_name, "serial": serial,
           "req_max_size": dev.req_max_size(), "resp_max_size": dev.resp_max_size(),
           "instances": {k: dev.num_inst(getattr(vorn.InstID, k)) for k in KINDS}}
    counts = ", ".join("%s %d" % (k, n) for k, n in doc["instances"].items())
    text = ("device     %s\nserial     %s\nrequests   up to %d bytes\nresponses  up to %d bytes\n"
            "instances  %s" % (doc["device"], doc["serial"], doc["req_max_size"],
                               doc["resp_max_size"], counts))
    if note:
        doc["note"] = note
        text += "\nnote       " + note
    return text, doc


# ----------------------------------------------------------------------- I2C

def _i2c_setup(dev, args):
    if args.freq:
        dev.i2c_set_freq(member(vorn.I2CFreq, args.freq), args.index)


# i2cdetect's choice: a one-byte read where EEPROMs and similar parts live,
# which some of them would take an empty write as a command; elsewhere an
# empty write, which write-only parts acknowledge.
READ_RANGES = (range(0x30, 0x38), range(0x50, 0x60))


def _answers(dev, addr, how, idx):
    if how == "auto":
        how = "read" if any(addr in r for r in READ_RANGES) else "write"
    try:
        if how == "read":
            dev.i2c_read(addr, 1, idx)
        else:
            dev.i2c_write(addr, [], idx)
        return True
    except RuntimeError as e:
        # The bridge reports a target that does not acknowledge as a refused
        # command; anything else (a dead link) ends the scan.
        if str(e).startswith("bad response"):
            return False
        raise


def _fits_answer(dev, args, n):
    """A read the bridge cannot answer in one response would only come back
    refused: say so before sending it."""
    if n > dev.resp_max_size():
        raise CliError(args.device_name, "%d bytes is more than the bridge answers at once "
                       "(%d; `vorn info`)" % (n, dev.resp_max_size()))


def i2c_scan(dev, args):
    # A bus the bridge does not have would refuse every address, which would
    # look like an empty bus.
    buses = dev.num_inst(vorn.InstID.I2C)
    if args.index >= buses:
        raise CliError(args.device_name, "no I2C bus %d: the bridge has %d (`vorn info`)"
                       % (args.index, buses))
    _i2c_setup(dev, args)
    found = [a for a in range(args.first, args.last + 1)
             if _answers(dev, a, args.probe, args.index)]
    rows = ["     " + "  ".join("%x" % c for c in range(16))]
    for base in range(0, 0x80, 16):
        cells = []
        for addr in range(base, base + 16):
            if not args.first <= addr <= args.last:
                cells.append("  ")
            else:
                cells.append("%02x" % addr if addr in found else "--")
        rows.append(("%02x: %s" % (base, " ".join(cells))).rstrip())
    return "\n".join(rows), {"device": args.device_name, "bus": args.index, "found": found}


def i2c_read(dev, args):
    _fits_answer(dev, args, args.n)
    _i2c_setup(dev, args)
    data = dev.i2c_read(args.addr, args.n, args.index)
    return hex_bytes(data), bytes_doc(data)


def i2c_write(dev, args):
    _i2c_setup(dev, args)
    dev.i2c_write(args.addr, args.data, args.index)
    return "wrote %d bytes to 0x%02x" % (len(args.data), args.addr), {"written": len(args.data)}


def i2c_xfer(dev, args):
    _fits_answer(dev, args, args.read)
    _i2c_setup(dev, args)
    data = dev.i2c_transceive(args.addr, args.data, args.read, args.index)
    return hex_bytes(data), bytes_doc(data)


# ----------------------------------------------------------------------- SPI

def _spi_setup(dev, args):
    if args.freq is not None:
        dev.spi_set_freq(args.freq, args.index)
    if args.mode is not None:
        dev.spi_set_mode(args.mode, args.index)
    if args.msb is not None:
        dev.spi_set_bitorder(args.msb, args.index)


def spi_xfer(dev, args):
    _fits_answer(dev, args, len(args.data))
    _spi_setup(dev, args)
    data = dev.spi_transceive(args.data, args.index)
    return hex_bytes(data), bytes_doc(data)


def spi_read(dev, args):
    _fits_answer(dev, args, args.n)
    _spi_setup(dev, args)
    data = dev.spi_read(args.n, args.index)
    return hex_bytes(data), bytes_doc(data)


# ------------------------------------------------- GPIO, ADC, DAC and PWM

def gpio_get(dev, args):
    value = dev.gpio_read(args.line)
    return str(int(value)), {"line": args.line, "level": int(value)}


def gpio_set(dev, args):
    dev.gpio_write(args.line, args.level)
    doc = {"line": args.line, "level": int(args.level)}
    return "line %d set to %d" % (args.line, args.level), doc


def gpio_mode(dev, args):
    dev.gpio_set_mode(args.line, member(vorn.GPIODir, args.dir), member(vorn.GPIOPull, args.pull),
                      args.init)
    doc = {"line": args.line, "dir": args.dir, "pull": args.pull, "init": int(args.init)}
    return "line %d: %s, pull %s, initial level %d" % (
        args.line, args.dir, args.pull, args.init), doc


def adc_read(dev, args):
    value = dev.adc_read(args.channel)
    return str(value), {"channel": args.channel, "value": value}


def dac_set(dev, args):
    dev.dac_write(args.channel, args.value)
    doc = {"channel": args.channel, "value": args.value}
    return "DAC %d set to %d" % (args.channel, args.value), doc


def pwm_set(dev, args):
    dev.pwm_write(args.channel, args.time_a, args.time_b)
    doc = {"channel": args.channel, "time_a": args.time_a, "time_b": args.time_b}
    return "PWM %d set to %g s, %g s" % (args.channel, args.time_a, args.time_b), doc


# ---------------------------------------------------------------------- UART

def _uart_setup(dev, args):
    if args.line:
        baud, bits, parity, stop = args.line
        dev.uart_set_config(baud, bits, member(vorn.UARTParity, parity),
                            member(vorn.UARTStop, stop), args.index)


def uart_send(dev, args):
    _uart_setup(dev, args)
    data = list(args.text.encode()) if args.text is not None else args.data
    dev.uart_write(data, args.index)
    return "sent %d bytes" % len(data), {"written": len(data)}


def uart_recv(dev, args):
    """Fetches up to N bytes, asking again until N came or --timeout passed."""
    _uart_setup(dev, args)
    deadline = time.monotonic() + args.timeout
    data = []
    most = dev.resp_max_size()
    while True:
        data += dev.uart_read(min(args.n - len(data), most), args.index)
        if len(data) >= args.n or time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    text = hex_bytes(data)
    if args.text:
        text = bytes(data).decode("utf-8", "backslashreplace")
    return text, bytes_doc(data)


# ----------------------------------------------------------------------- LIN

def _lin_setup(dev, args):
    if args.rate is not None:
        dev.lin_set_rate(args.rate, args.index)
    if args.mode is not None:
        dev.lin_set_mode(member(vorn.LINMode, args.mode), args.index)


def lin_send(dev, args):
    _lin_setup(dev, args)
    dev.lin_write(vorn.LINMessage(args.id, args.data, member(vorn.LINChecksum, args.checksum)),
                  args.index)
    return ("sent id 0x%02x [%d] %s" % (args.id, len(args.data), hex_bytes(args.data))).rstrip(), \
        {"id": args.id, "written": len(args.data)}


# LIN identifiers: six bits. "Any" asks each in turn; the module's default
# 255 is no identifier, and its meaning is left to the device.
LIN_IDS = range(0x40)


def _lin_any(dev, args):
    for ident in LIN_IDS:
        msg = dev.lin_read(ident, args.index)
        if msg is not None:
            return msg
    return None


def lin_recv(dev, args):
    _lin_setup(dev, args)
    deadline = time.monotonic() + args.timeout
    while True:
        msg = _lin_any(dev, args) if args.id is None else dev.lin_read(args.id, args.index)
        if msg is not None or time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    if msg is None:
        return "no frame", {"frame": None}
    data = msg.data
    # The device may report a checksum model this module has no name for.
    known = msg.type in vorn.LINChecksum.__members__.values()
    checksum = msg.type.name.lower() if known else str(int(msg.type))
    doc = {"frame": dict(bytes_doc(data), id=msg.id, checksum=checksum)}
    return ("id 0x%02x [%d] %s" % (msg.id, len(data), hex_bytes(data))).rstrip(), doc


# ----------------------------------------------------------------------- CAN

def _can_setup(dev, args):
    if args.bitrate is not None:
        dev.can_set_rate(args.bitrate, args.data_bitrate or args.bitrate, args.index)


def _int32(value):
    """Identifiers and masks travel as signed 32-bit ints."""
    return value - (1 << 32) if value & 0x80000000 else value


def databases(args):
    """The --dbc files read, or None; ValueError names a file that cannot
    be read and what is wrong in it."""
    if not args.dbc:
        return None
    from vorn_bridge import candb
    return candb.Databases(args.dbc)


def _read(convert, word, what):
    try:
        return convert(word)
    except ArgumentTypeError as e:
        raise ValueError("argument %s: %s" % (what, e)) from None


def can_frame(args):
    """The CANMessage `can send` describes, or ValueError saying what to fix."""
    if args.databases is not None:
        return _message_frame(args)
    ident = _read(values.can_id, args.id, "ID")
    data = _read(lambda words: values.flatten(map(values.byte_list, words)), args.data, "BYTES")
    if not args.remote and args.dlc is not None:
        raise ValueError("--dlc is the length a remote frame requests (--remote); a data "
                         "frame's length is the number of its bytes")
    wrong = canframes.problem(len(data), args.fd, args.brs, args.remote)
    if wrong:
        raise ValueError(wrong)
    if args.remote:
        msg = vorn.CANMessage(ident, args.dlc or 0)
    else:
        msg = vorn.CANMessage(ident, data, args.fd, args.brs)
    msg.ext = args.ext or ident > 0x7FF
    return msg


def _message_frame(args):
    """The frame of a database's message from SIGNAL=VALUE words."""
    given = [o for o, on in (("--ext", args.ext), ("--fd", args.fd), ("--remote", args.remote),
                             ("--dlc", args.dlc is not None)) if on]
    if given:
        raise ValueError("%s: with --dbc the database gives the frame's identifier, length "
                         "and kind" % " and ".join(given))
    signals = {}
    for word in args.data:
        name, sep, value = word.partition("=")
        if not sep or not name:
            raise ValueError("%r: expected SIGNAL=VALUE, e.g. EngineSpeed=1250 or Gear=D" % word)
        if name in signals:
            raise ValueError("%s is given twice" % name)
        signals[name] = value
    message, data = args.databases.encode(args.id, signals)
    if args.brs and not message.is_fd:
        raise ValueError("--brs: %s is not a CAN FD message" % message.name)
    msg = vorn.CANMessage(message.frame_id, list(data), bool(message.is_fd), args.brs)
    msg.ext = bool(message.is_extended_frame)
    return msg


def frame_doc(msg, channel):
    # A remote frame's data holds as many placeholder bytes as it requests.
    data = msg.data
    return {"channel": channel, "id": msg.id & 0x1FFFFFFF, "ext": msg.ext, "fd": msg.fd,
            "brs": msg.brs, "rtr": msg.rtr, "len": len(data), "data": [] if msg.rtr else data}


def frame_line(doc):
    """candump's text: interface, identifier, [length], bytes."""
    ident = canframes.id_text(doc["id"], doc["ext"])
    if doc["rtr"]:
        body = "[%d]  remote request" % doc["len"]
    elif doc["fd"]:
        body = "[%02d]  %s" % (doc["len"], " ".join("%02X" % b for b in doc["data"]))
    else:
        body = "[%d]  %s" % (doc["len"], " ".join("%02X" % b for b in doc["data"]))
    line = "  %s  %s   %s" % (doc["channel"], ident, body.rstrip())
    if doc["fd"]:
        line += "  (FD%s)" % (", BRS" if doc["brs"] else "")
    if "timestamp" in doc:
        line = "(%.6f) %s" % (doc["timestamp"], line.lstrip())
    return line


def _decoded(databases, doc):
    """The frame's message and signals into its document (or why it does
    not decode); the text to show after its candump line, or None."""
    if databases is None or doc["rtr"]:
        return None
    decoded = databases.decode(doc["id"], doc["ext"], bytes(doc["data"]))
    if decoded is None:
        return None
    doc["message"] = decoded.message
    if decoded.error is None:
        doc["signals"] = decoded.signals
    else:
        doc["error"] = decoded.error
    return decoded.text()


def _with_decoded(line, decoded):
    return line if decoded is None else "%s  %s" % (line, decoded)


def can_send(dev, args):
    msg = args.frame
    _can_setup(dev, args)
    dev.can_write(msg, args.index)
    doc = frame_doc(msg, "can%d" % args.index)
    decoded = _decoded(args.databases, doc)
    result = {"frame": doc}
    if decoded is not None:
        result.update(message=doc.pop("message"), signals=doc.pop("signals"))
    return _with_decoded("sent " + frame_line(doc).strip(), decoded), result


def _matches(doc, wanted):
    ident, mask = wanted
    return not (doc["id"] ^ ident) & mask


class _Interrupt:
    """Turns Ctrl-C into a flag the dump loop checks, so that a frame already
    fetched from the bridge is printed rather than lost."""

    def __init__(self):
        self.hit = False

    def __enter__(self):
        import signal
        self._old = signal.signal(signal.SIGINT, self._set)
        return self

    def _set(self, *_):
        self.hit = True

    def __exit__(self, *exc):
        import signal
        signal.signal(signal.SIGINT, self._old)


def _log_writer(path):
    if path is None:
        return None
    try:
        import can
    except ImportError:
        raise ValueError("--log needs python-can: pip install 'vorn[can]'") from None
    if not path.lower().endswith((".asc", ".blf")):
        raise ValueError("--log writes .asc or .blf files, not %r" % path)
    return can.Logger(path)


def _log_message(doc):
    import can

    return can.Message(timestamp=doc["timestamp"], arbitration_id=doc["id"],
                       is_extended_id=doc["ext"], is_remote_frame=doc["rtr"], is_fd=doc["fd"],
                       bitrate_switch=doc["brs"], dlc=doc["len"],
                       data=None if doc["rtr"] else bytes(doc["data"]),
                       channel=doc["channel"], is_rx=True)


# Polling backs off between these pauses (seconds) while the bus is idle.
POLL_FIRST, POLL_MAX = 0.0005, 0.01


class Unfinished(Exception):
    """A command that failed part-way: `doc` is what it got before `error`,
    for --json to print ahead of the error."""

    def __init__(self, doc, error):
        super().__init__(str(error))
        self.doc, self.error = doc, error


def _open_filter(dev, args):
    """The filter was for this dump only: the controller takes every frame
    again afterwards, however the dump ended."""
    try:
        dev.can_set_filter(0, 0, args.index)
    except RuntimeError as e:
        raise CliError(args.device_name, "the dump's filter %X:%X may still be set on "
                       "can%d: opening it again failed: %s" % (
                           args.filter[0], args.filter[1], args.index, e)) from e


def can_dump(dev, args, out):
    """Prints every frame the controller receives until Ctrl-C or --count."""
    writer = _log_writer(args.log)
    channel = "can%d" % args.index
    frames = []
    doc = {"device": args.device_name, "channel": channel, "frames": frames}
    filtered = False
    # Ctrl-C only ends the loop: the clean-up below still runs in full.
    with _Interrupt() as stop:
        try:
            _can_setup(dev, args)
            if args.listen_only:
                dev.can_set_mode(vorn.CANMode.LISTENONLY, args.index)
            if args.filter:
                filtered = True          # even a failed set may have reached the controller
                dev.can_set_filter(_int32(args.filter[0]), _int32(args.filter[1]), args.index)
            if not args.queued:
                drain(dev, args.index, lambda: stop.hit)
            _dump_frames(dev, args, out, stop, frames, writer)
        except RuntimeError as e:
            if filtered:
                filtered = False
                try:
                    _open_filter(dev, args)
                except CliError:
                    pass                 # the dump's own failure says more
            raise Unfinished(doc, e) from e
        finally:
            try:
                if filtered:
                    _open_filter(dev, args)
            finally:
                if writer is not None:
                    writer.stop()
    return None, doc


def _dump_frames(dev, args, out, stop, frames, writer):
    channel = "can%d" % args.index
    pause = POLL_FIRST
    while not stop.hit and (args.count is None or len(frames) < args.count):
        msg = dev.can_read(args.index)
        if msg is None:
            time.sleep(pause)
            pause = min(pause * 2, POLL_MAX)
            continue
        pause = POLL_FIRST
        doc = frame_doc(msg, channel)
        if args.filter and not _matches(doc, args.filter):
            continue
        doc["timestamp"] = time.time()
        decoded = _decoded(args.databases, doc)
        frames.append(doc)
        if writer is not None:
            writer.on_message_received(_log_message(doc))
        if not args.json:
            if not args.timestamp:
                doc = dict(doc)
                del doc["timestamp"]
            out(_with_decoded(frame_line(doc), decoded))
