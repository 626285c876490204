"""The virtual bridge device: request frame in, response frame out.

Transport-independent and stdlib-only (its codes are vorn_bridge.simstatus's,
which the tools put in words); it must also import under Python 3.11, because
the USB simulator (run by Debian's interpreter) serves the same model.

Frames: a request is an 8-byte header (periph_id, periph_idx, periph_fn,
payload_len; u16 little-endian each) followed by the payload; a response is a
4-byte header (retcode i16, payload_len u16) followed by the payload.

The device model, per kind:
- METADATA: serial, instance counts, echo, size limits, custom (echoed back).
- CAN: LOOPBACK returns written frames through the receive path (acceptance
  filter, bounded FIFO); NORMAL transmits on the bus, where a frame with no
  other node to acknowledge it raises the transmit error count (by 8, up to the
  error-passive level 128) and an acknowledged one lowers it by 1; LISTENONLY
  refuses to transmit. Frames from the bus (`can_inject`) are received in
  NORMAL and LISTENONLY only. With `can_wired` all controllers sit on one bus,
  as on a bench with CAN0 wired to CAN1: a frame sent in NORMAL mode reaches
  and is acknowledged by every other controller in NORMAL or LISTENONLY. The 16-bit value heading a can_read answer is the
  instance's receive counter.
- LIN: frames written in RESPONDER mode fill the responder table for their id;
  a COMMANDER lin_read of that id gets the table entry back, checked against a
  filter set for that id (length, checksum model). Status: last id, status word.
- I2C: an EEPROM-like target at 0x50 (256 bytes, address pointer); any other
  address is not acknowledged. With `eeprom` (a part name, e.g. "24c256")
  a 24Cxx EEPROM takes its place on I2C 0 (vorn_sim.parts).
- SPI: MISO is tied to MOSI; a read-only transfer clocks in 0xFF. With
  `spi_flash` (a size, e.g. "4M") a SPI NOR flash answers on SPI 0 instead;
  each spi_transceive is one chip-select frame.
- GPIO: each instance is one line keeping direction, pull and output latch.
  Lines wired together (`gpio_wires`, pairs of lines) read the level that one
  of them drives, as a loop-back jumper on a bench does.
- PWM: values stored. ADC n reads DAC n (0 where there is no such DAC).
- UART: each port's TX is looped back to its RX buffer (bounded).
"""

import struct
import threading

from vorn_bridge.simstatus import LinStatus, Status

from .parts import EepromPart, SpiFlashPart, parse_size

REQ_HEADER = struct.Struct("<HHHH")
RESP_HEADER = struct.Struct("<hH")

METADATA, CAN, I2C, GPIO, PWM, ADC, DAC, SPI, UART, LIN = range(10)
KIND_NAMES = ("METADATA", "CAN", "I2C", "GPIO", "PWM", "ADC", "DAC", "SPI", "UART", "LIN")

DEFAULT_COUNTS = {CAN: 2, I2C: 1, GPIO: 8, PWM: 2, ADC: 4, DAC: 2, SPI: 1, UART: 2, LIN: 1}


class DeviceError(Exception):
    """Raised inside a handler; becomes the response's retcode."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def encode_request(periph_id, periph_idx, periph_fn, payload=b""):
    """A request frame (used by tests and simple hosts)."""
    payload = bytes(payload)
    return REQ_HEADER.pack(periph_id, periph_idx, periph_fn, len(payload)) + payload


def encode_response(retcode, payload=b""):
    payload = bytes(payload)
    return RESP_HEADER.pack(retcode, len(payload)) + payload


def decode_response(frame):
    """(retcode, payload) of a complete response frame."""
    retcode, length = RESP_HEADER.unpack_from(frame)
    return retcode, bytes(frame[RESP_HEADER.size:RESP_HEADER.size + length])


def kind_id(kind):
    """An InstID value from its name or number."""
    if isinstance(kind, str) and not kind.isdigit():
        try:
            return KIND_NAMES.index(kind.upper())
        except ValueError:
            raise ValueError("unknown peripheral kind %r" % (kind,)) from None
    return int(kind)


class RequestFramer:
    """Cuts a byte stream into request frames; a header may arrive split anywhere."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data):
        """Adds bytes and returns the list of frames completed by them."""
        self._buf += data
        frames = []
        while len(self._buf) >= REQ_HEADER.size:
            size = REQ_HEADER.size + REQ_HEADER.unpack_from(self._buf)[3]
            if len(self._buf) < size:
                break
            frames.append(bytes(self._buf[:size]))
            del self._buf[:size]
        return frames

    def pending(self):
        """Bytes of an incomplete frame held back."""
        return len(self._buf)

    def reset(self):
        self._buf.clear()


def _u16(v):
    return struct.pack("<H", v)


def _need(payload, length):
    if len(payload) != length:
        raise DeviceError(Status.BAD_LENGTH)


def _enum(value, count):
    if value >= count:
        raise DeviceError(Status.BAD_ARG)
    return value


def _store(attr, fmt, choices=None):
    """A handler for a plain setter: a fixed-size payload into one attribute.

    Single-field formats store the value, others the tuple; `choices` bounds
    an enumeration byte.
    """
    size = struct.calcsize(fmt)

    def handler(self, inst, p):
        _need(p, size)
        values = struct.unpack(fmt, p)
        if choices is not None:
            _enum(values[0], choices)
        setattr(inst, attr, values[0] if len(values) == 1 else values)
        return b""
    return handler


# ---------------------------------------------------------------- instances

class CanFrame:
    __slots__ = ("id", "ext", "fd", "brs", "rtr", "length", "data")

    def __init__(self, id, ext=False, fd=False, brs=False, rtr=False, length=None, data=b""):
        self.id, self.ext, self.fd, self.brs, self.rtr = id, bool(ext), bool(fd), bool(brs), bool(rtr)
        self.data = b"" if rtr else bytes(data)
        self.length = len(self.data) if length is None else length

    def as_dict(self):
        return {"id": self.id, "ext": self.ext, "fd": self.fd, "brs": self.brs,
                "rtr": self.rtr, "length": self.length, "data": self.data.hex()}


CLASSIC_LENGTHS = range(9)
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


class CanController:
    FIFO_DEPTH = 64
    NORMAL, LOOPBACK, LISTENONLY = range(3)

    def __init__(self):
        self.filter = (0, 0)             # (id, mask): mask 0 accepts everything
        self.rates = (500000, 2000000)
        self.mode = self.NORMAL
        self.tx_err = 0
        self.rx_err = 0
        self.fifo = []
        self.received = 0                # frames accepted so far, heads can_read answers
        self.overruns = 0
        self.sent = []                   # frames put on the bus (bounded log)

    def state_byte(self):
        # 0 error-active, 1 warning, 2 error-passive, 3 bus-off
        worst = max(self.tx_err, self.rx_err)
        if self.tx_err > 255:
            return 3
        return 2 if worst >= 128 else 1 if worst >= 96 else 0

    def receive(self, frame):
        fid, mask = self.filter
        if (frame.id ^ fid) & mask:
            return False
        if len(self.fifo) >= self.FIFO_DEPTH:
            self.overruns += 1
            return False
        self.fifo.append((self.received & 0xFFFF, frame))
        self.received += 1
        return True


class LinBus:
    COMMANDER, RESPONDER = range(2)

    def __init__(self):
        self.mode = self.COMMANDER
        self.rate = 19200
        self.filters = {}                # id -> (checksum type, length)
        self.responses = {}              # id -> (checksum type, data): the responder table
        self.last_id = 0
        self.status = 0
        self.reads = 0


class Eeprom:
    """An I2C memory: the first written byte sets the address pointer."""

    def __init__(self, size=256):
        self.mem = bytearray(b"\xff" * size)
        self.pointer = 0

    def write(self, data):
        if not data:
            return
        self.pointer = data[0] % len(self.mem)
        for b in data[1:]:
            self.mem[self.pointer] = b
            self.pointer = (self.pointer + 1) % len(self.mem)

    def read(self, n):
        out = bytearray()
        for _ in range(n):
            out.append(self.mem[self.pointer])
            self.pointer = (self.pointer + 1) % len(self.mem)
        return bytes(out)


class I2cBus:
    EEPROM_ADDR = 0x50

    def __init__(self):
        self.freq = 0
        self.targets = {self.EEPROM_ADDR: Eeprom()}
        self.part = None

    def target(self, addr):
        target = self.targets.get(addr)
        # A part in its write cycle does not acknowledge its address.
        if target is None or not getattr(target, "acknowledges", _always)():
            raise DeviceError(Status.NACK)
        return target

    def attach(self, part):
        """A 24Cxx EEPROM at 0x50 and the addresses above it that it takes."""
        self.part = part
        for addr in range(self.EEPROM_ADDR, self.EEPROM_ADDR + 8):
            self.targets.pop(addr, None)
        for block in range(part.blocks):
            self.targets[self.EEPROM_ADDR + block] = part.target(block)


class SpiBus:
    def __init__(self):
        self.freq = 1000000
        self.mode = 0
        self.msb = True
        self.written = 0
        self.flash = None                # a SpiFlashPart on the chip select


class GpioLine:
    INPUT, OUTPUT, OPEN_DRAIN, OPEN_SOURCE = range(4)
    NONE, UP, DOWN, BOTH = range(4)

    def __init__(self):
        self.dir = self.INPUT
        self.pull = self.NONE
        self.latch = False

    def driven(self):
        """The level this line forces onto its wire, or None when released."""
        if self.dir == self.OUTPUT:
            return int(self.latch)
        if self.dir == self.OPEN_DRAIN and not self.latch:
            return 0
        if self.dir == self.OPEN_SOURCE and self.latch:
            return 1
        return None

    def level(self, wired=()):
        """The line's level; `wired`: the other lines on its wire."""
        for line in (self,) + tuple(wired):
            if line.driven() is not None:
                return line.driven()
        return 1 if self.pull == self.UP else 0


class UartPort:
    RX_DEPTH = 4096

    def __init__(self):
        self.config = (115200, 8, 0, 1)
        self.rx = bytearray()

    def put(self, data):
        if len(self.rx) + len(data) > self.RX_DEPTH:
            raise DeviceError(Status.BUSY)
        self.rx += data


class PwmOutput:
    def __init__(self):
        self.values = (0, 0)             # the two durations in ns, as written


class DacOutput:
    def __init__(self):
        self.value = 0


_FACTORIES = {
    CAN: CanController, I2C: I2cBus, GPIO: GpioLine, PWM: PwmOutput,
    ADC: lambda: None, DAC: DacOutput, SPI: SpiBus, UART: UartPort, LIN: LinBus,
}


# ------------------------------------------------------------------- device

class DeviceModel:
    # Plain setters: a fixed-size payload stored in one attribute.
    _can_set_filter = _store("filter", "<II")
    _can_set_rate = _store("rates", "<ii")
    _i2c_set_freq = _store("freq", "<B", choices=5)
    _gpio_write = _store("latch", "<?")
    _pwm_write = _store("values", "<ii")
    _dac_write = _store("value", "<i")
    _spi_set_freq = _store("freq", "<i")
    _spi_set_mode = _store("mode", "<B", choices=4)
    _spi_set_bitorder = _store("msb", "<?")
    _lin_set_mode = _store("mode", "<B", choices=2)
    _lin_set_rate = _store("rate", "<i")

    def __init__(self, serial="VORN-SIM-0001", req_max=512, resp_max=512, counts=None,
                 can_wired=False, spi_flash=None, eeprom=None):
        self._lock = threading.RLock()
        self.serial = b""
        self.req_max = self.resp_max = 0
        self.can_peer = False            # another node on the CAN bus acknowledges frames
        self.can_wired = False           # every CAN controller on one shared bus
        self.gpio_wires = []             # pairs of GPIO lines joined by a wire
        self.instances = {kind: [] for kind in _FACTORIES}
        merged = dict(DEFAULT_COUNTS)
        merged.update(_normal_counts(counts or {}))
        self.set(serial=serial, req_max=req_max, resp_max=resp_max, counts=merged,
                 can_wired=can_wired)
        if spi_flash is not None:
            self._bus(SPI, "--spi-flash").flash = SpiFlashPart(parse_size(spi_flash))
        if eeprom is not None:
            self._bus(I2C, "--eeprom").attach(EepromPart(eeprom))
        self._handlers = {
            METADATA: {0: self._serial, 1: self._num_inst, 2: self._echo, 3: self._req_max,
                       4: self._resp_max, 5: self._echo},
            CAN: {0: self._can_set_filter, 1: self._can_set_rate, 2: self._can_set_mode,
                  3: self._can_state, 4: self._can_write, 5: self._can_read},
            I2C: {0: self._i2c_set_freq, 1: self._i2c_write, 2: self._i2c_read,
                  3: self._i2c_transceive},
            GPIO: {0: self._gpio_set_mode, 1: self._gpio_write, 2: self._gpio_read},
            PWM: {0: self._pwm_write},
            ADC: {0: self._adc_read},
            DAC: {0: self._dac_write},
            SPI: {0: self._spi_set_freq, 1: self._spi_set_mode, 2: self._spi_set_bitorder,
                  3: self._spi_write, 4: self._spi_read, 5: self._spi_transceive},
            UART: {0: self._uart_set_config, 1: self._uart_write, 2: self._uart_read},
            LIN: {0: self._lin_set_mode, 1: self._lin_set_rate, 2: self._lin_set_filter,
                  3: self._lin_mode, 4: self._lin_status, 5: self._lin_write, 6: self._lin_read},
        }

    # -- configuration

    def set(self, serial=None, req_max=None, resp_max=None, counts=None, can_peer=None,
            can_wired=None, gpio_wires=None):
        """Changes limits, serial, instance counts (kind name or id -> n), the CAN peer,
        the wiring of the CAN controllers to one bus or the pairs of wired GPIO lines."""
        with self._lock:
            for name, value in (("req_max", req_max), ("resp_max", resp_max)):
                if value is not None:
                    if not 0 <= int(value) <= 0xFFFF:
                        raise ValueError("%s must be 0..65535" % name)
                    setattr(self, name, int(value))
            if serial is not None:
                self.serial = serial.encode() if isinstance(serial, str) else bytes(serial)
            if can_peer is not None:
                self.can_peer = bool(can_peer)
            if can_wired is not None:
                self.can_wired = bool(can_wired)
            if gpio_wires is not None:
                pairs = [tuple(int(n) for n in pair) for pair in gpio_wires]
                if any(len(p) != 2 or p[0] == p[1] or min(p) < 0 for p in pairs):
                    raise ValueError("GPIO wires join two different lines, e.g. [0, 1]")
                self.gpio_wires = pairs
            for kind, n in _normal_counts(counts or {}).items():
                if kind not in _FACTORIES or not 0 <= n <= 0xFFFF:
                    raise ValueError("bad instance count %r for kind %r" % (n, kind))
                insts = self.instances[kind]
                del insts[n:]
                insts.extend(_FACTORIES[kind]() for _ in range(n - len(insts)))

    def _bus(self, kind, option):
        if not self.instances[kind]:
            raise ValueError("%s needs %s instance 0" % (option, KIND_NAMES[kind]))
        return self.instances[kind][0]

    def part(self, kind, idx=0):
        """The SpiFlashPart ("spi_flash") or EepromPart ("eeprom") on bus idx."""
        with self._lock:
            buses = self.instances[SPI if kind == "spi_flash" else I2C if kind == "eeprom" else None]
            part = getattr(buses[idx], "flash" if kind == "spi_flash" else "part") \
                if 0 <= idx < len(buses) else None
            if part is None:
                raise ValueError("no %s on bus %d (vorn-sim --%s)" % (kind, idx, kind.replace("_", "-")))
            return part

    def count(self, kind):
        return 1 if kind == METADATA else len(self.instances.get(kind, ()))

    def state(self):
        """A JSON-friendly snapshot, for tests that look inside the device."""
        with self._lock:
            return {
                "serial": self.serial.decode("latin-1"), "req_max": self.req_max,
                "resp_max": self.resp_max, "can_peer": self.can_peer, "can_wired": self.can_wired,
                "gpio_wires": [list(p) for p in self.gpio_wires],
                "counts": {KIND_NAMES[k]: self.count(k) for k in _FACTORIES},
                "can": [{"mode": c.mode, "filter": list(c.filter), "rates": list(c.rates),
                         "tx_err": c.tx_err, "rx_err": c.rx_err, "received": c.received,
                         "pending": len(c.fifo),
                         "overruns": c.overruns, "sent": [f.as_dict() for f in c.sent]}
                        for c in self.instances[CAN]],
                "lin": [{"mode": b.mode, "rate": b.rate,
                         "filters": {str(k): list(v) for k, v in b.filters.items()},
                         "responses": {str(k): [t, d.hex()] for k, (t, d) in b.responses.items()}}
                        for b in self.instances[LIN]],
                "i2c": [{"freq": b.freq} for b in self.instances[I2C]],
                "spi": [{"freq": s.freq, "mode": s.mode, "msb": s.msb}
                        for s in self.instances[SPI]],
                "spi_flash": [s.flash and s.flash.state() for s in self.instances[SPI]],
                "eeprom": [b.part and b.part.state() for b in self.instances[I2C]],
                "gpio": [{"dir": g.dir, "pull": g.pull, "latch": g.latch,
                          "level": self._gpio_level(g)} for g in self.instances[GPIO]],
                "pwm": [list(p.values) for p in self.instances[PWM]],
                "dac": [d.value for d in self.instances[DAC]],
                "uart": [{"config": list(u.config), "pending": len(u.rx)}
                         for u in self.instances[UART]],
            }

    # -- outside world

    def can_inject(self, idx, id, data=b"", ext=False, fd=False, brs=False, rtr=False, length=None):
        """A frame from another node on the CAN bus; True when the controller kept it.

        With wired controllers the frame reaches all of them."""
        with self._lock:
            ctl = self.instances[CAN][idx]
            frame = CanFrame(id, ext, fd, brs, rtr, length, data)
            if self.can_wired:
                self._can_bus_deliver(frame, sender=ctl)
            if ctl.mode == CanController.LOOPBACK:
                return False
            return ctl.receive(frame)

    def _can_bus_deliver(self, frame, sender):
        """Puts a frame on the wired bus; True when another controller acknowledged it."""
        acked = False
        for other in self.instances[CAN]:
            if other is not sender and other.mode != CanController.LOOPBACK:
                other.receive(frame)     # a full FIFO or the filter drops it after the ACK
                acked = True
        return acked

    def uart_inject(self, idx, data):
        """Bytes arriving on a UART port from outside."""
        with self._lock:
            self.instances[UART][idx].put(bytes(data))

    # -- the protocol

    def handle(self, frame):
        """One request frame in, one response frame out; never raises for bad input."""
        frame = bytes(frame)
        with self._lock:
            try:
                payload = self._dispatch(frame)
                if len(payload) > self.resp_max:
                    raise DeviceError(Status.RESP_TOO_LONG)
            except DeviceError as e:
                return encode_response(e.status)
            return encode_response(Status.OK, payload)

    def _dispatch(self, frame):
        if len(frame) < REQ_HEADER.size:
            raise DeviceError(Status.BAD_FRAME)
        kind, idx, fn, length = REQ_HEADER.unpack_from(frame)
        payload = frame[REQ_HEADER.size:]
        if len(payload) != length:
            raise DeviceError(Status.BAD_FRAME)
        if length > self.req_max:
            raise DeviceError(Status.TOO_LONG)
        fns = self._handlers.get(kind)
        if fns is None:
            raise DeviceError(Status.UNKNOWN_KIND)
        handler = fns.get(fn)
        if handler is None:
            raise DeviceError(Status.UNKNOWN_FN)
        if kind == METADATA:
            if idx != 0:
                raise DeviceError(Status.BAD_INSTANCE)
            return handler(payload)
        insts = self.instances[kind]
        if idx >= len(insts):
            raise DeviceError(Status.BAD_INSTANCE)
        return handler(idx if kind == ADC else insts[idx], payload)

    # -- metadata

    def _serial(self, p):
        _need(p, 0)
        return self.serial

    def _num_inst(self, p):
        _need(p, 2)
        return _u16(self.count(struct.unpack("<H", p)[0]))

    def _echo(self, p):
        return p

    def _req_max(self, p):
        _need(p, 0)
        return _u16(self.req_max)

    def _resp_max(self, p):
        _need(p, 0)
        return _u16(self.resp_max)

    # -- CAN

    def _can_set_mode(self, ctl, p):
        _need(p, 1)
        ctl.mode = _enum(p[0], 3)
        ctl.tx_err = ctl.rx_err = 0      # a mode change restarts the controller
        return b""

    def _can_state(self, ctl, p):
        _need(p, 0)
        return bytes((ctl.state_byte(), min(ctl.tx_err, 255), min(ctl.rx_err, 255)))

    def _can_write(self, ctl, p):
        if len(p) < 9:
            raise DeviceError(Status.BAD_LENGTH)
        fid, ext, fd, brs, rtr, n = struct.unpack_from("<IBBBBB", p)
        if n > 64 or len(p) != (9 if rtr else 9 + n):
            raise DeviceError(Status.BAD_LENGTH)
        if n not in (FD_LENGTHS if fd else CLASSIC_LENGTHS) or (fd and rtr):
            # No controller can put this on the wire (a DLC has no code for
            # it, or CAN FD has no remote frames): refused, nothing sent.
            raise DeviceError(Status.BAD_ARG)
        if ctl.mode == CanController.LISTENONLY:
            raise DeviceError(Status.BAD_STATE)
        frame = CanFrame(fid, ext, fd, brs, rtr, n, p[9:])
        if ctl.mode == CanController.LOOPBACK:
            ctl.receive(frame)
        elif self.can_wired and self._can_bus_deliver(frame, sender=ctl) or self.can_peer:
            ctl.tx_err = max(ctl.tx_err - 1, 0)
            ctl.sent = (ctl.sent + [frame])[-16:]
        elif ctl.tx_err < 128:
            # Alone on the bus: nobody acknowledges, and an error-passive
            # controller stops counting acknowledgement errors.
            ctl.tx_err = min(ctl.tx_err + 8, 128)
        return b""

    def _can_read(self, ctl, p):
        _need(p, 0)
        if not ctl.fifo:
            return b""
        seq, f = ctl.fifo[0]
        out = struct.pack("<HIBBBBB", seq, f.id, f.ext, f.fd, f.brs, f.rtr, f.length) + f.data
        if len(out) > self.resp_max:     # keep the frame for a later read
            raise DeviceError(Status.RESP_TOO_LONG)
        ctl.fifo.pop(0)
        return out

    # -- I2C

    def _i2c_write(self, bus, p):
        if len(p) < 2:
            raise DeviceError(Status.BAD_LENGTH)
        bus.target(struct.unpack_from("<H", p)[0]).write(p[2:])
        return b""

    def _read_len(self, n):
        if n > self.resp_max:
            raise DeviceError(Status.RESP_TOO_LONG)
        return n

    def _i2c_read(self, bus, p):
        _need(p, 4)
        addr, n = struct.unpack("<HH", p)
        target = bus.target(addr)
        return target.read(self._read_len(n))

    def _i2c_transceive(self, bus, p):
        if len(p) < 4:
            raise DeviceError(Status.BAD_LENGTH)
        addr, n = struct.unpack_from("<HH", p)
        target = bus.target(addr)
        self._read_len(n)
        target.write(p[4:])
        return target.read(n)

    # -- GPIO, PWM, ADC, DAC

    def _gpio_set_mode(self, line, p):
        _need(p, 3)
        line.dir, line.pull = _enum(p[0], 4), _enum(p[1], 4)
        line.latch = bool(p[2])
        return b""

    def _gpio_read(self, line, p):
        _need(p, 0)
        return bytes((self._gpio_level(line),))

    def _gpio_level(self, line):
        lines = self.instances[GPIO]
        n = lines.index(line)
        wired = [lines[b if a == n else a] for a, b in self.gpio_wires
                 if n in (a, b) and max(a, b) < len(lines)]
        return line.level(wired)

    def _adc_read(self, idx, p):
        _need(p, 0)
        dacs = self.instances[DAC]
        return struct.pack("<i", dacs[idx].value if idx < len(dacs) else 0)

    # -- SPI

    def _spi_write(self, bus, p):
        bus.written += len(p)
        if bus.flash is not None:
            bus.flash.transfer(p)
        return b""

    def _spi_read(self, bus, p):
        _need(p, 2)
        return b"\xff" * self._read_len(struct.unpack("<H", p)[0])

    def _spi_transceive(self, bus, p):
        bus.written += len(p)
        if bus.flash is not None:
            return bus.flash.transfer(p)
        return p                         # MISO tied to MOSI

    # -- UART

    def _uart_set_config(self, port, p):
        _need(p, 7)
        baud, bits, parity, stop = struct.unpack("<iBBB", p)
        if baud <= 0 or not 5 <= bits <= 9:
            raise DeviceError(Status.BAD_ARG)
        port.config = (baud, bits, _enum(parity, 5), _enum(stop, 4))
        return b""

    def _uart_write(self, port, p):
        port.put(p)                      # TX looped back to RX
        return b""

    def _uart_read(self, port, p):
        _need(p, 2)
        n = min(struct.unpack("<H", p)[0], self.resp_max)
        out = bytes(port.rx[:n])
        del port.rx[:n]
        return out

    # -- LIN

    def _lin_set_filter(self, bus, p):
        _need(p, 3)
        fid, ctype, n = p
        bus.filters[fid] = (_enum(ctype, 3), n)
        return b""

    def _lin_mode(self, bus, p):
        _need(p, 0)
        return bytes((bus.mode,))

    def _lin_status(self, bus, p):
        _need(p, 0)
        return struct.pack("<BH", bus.last_id, bus.status)

    def _lin_write(self, bus, p):
        if not 2 <= len(p) <= 10:
            raise DeviceError(Status.BAD_LENGTH)
        fid, ctype = p[0], _enum(p[1], 3)
        if bus.mode == LinBus.RESPONDER:
            bus.responses[fid] = (ctype, p[2:])
        bus.last_id, bus.status = fid, 0
        return b""

    def _lin_read(self, bus, p):
        _need(p, 1)
        fid = p[0]
        if bus.mode != LinBus.COMMANDER:
            return b""                   # a responder never starts a frame
        bus.last_id = fid
        entry = bus.responses.get(fid)
        want = bus.filters.get(fid)
        if entry is None:
            bus.status = LinStatus.NO_RESPONSE
        elif want is not None and len(entry[1]) != want[1]:
            bus.status = LinStatus.LENGTH_ERROR
        elif want is not None and 2 not in (want[0], entry[0]) and want[0] != entry[0]:
            bus.status = LinStatus.CHECKSUM_ERROR
        else:
            bus.status = 0
        if bus.status:
            return b""
        seq, bus.reads = bus.reads & 0xFFFF, bus.reads + 1
        return struct.pack("<HBB", seq, fid, entry[0]) + entry[1]


def _always():
    return True


def _normal_counts(counts):
    return {kind_id(k): int(v) for k, v in dict(counts).items()}
