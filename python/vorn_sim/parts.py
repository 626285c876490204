"""Memory parts on the virtual bridge's buses: a SPI NOR flash and a 24Cxx EEPROM.

Stdlib-only and importable under Python 3.11, as the model is. Both keep
time on the monotonic clock: a part is busy from the command that starts a
program or erase until its time has passed, whoever asks meanwhile.

Faults a test can set (`fault(...)`): `stay_busy` (the next program or erase
never ends), `wel_stuck` (write enable does not latch; flash only) and
`corrupt` (a memory address whose byte reads back with bit 0 flipped).
"""

import struct
import time

SECTOR = 4096


def parse_size(text):
    """Bytes from "4M", "512K", "65536"."""
    text = str(text).strip().upper().rstrip("B").rstrip("I")
    scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
    try:
        size = int(text[:-1] if scale > 1 else text, 0) * scale
    except ValueError:
        raise ValueError("a flash size is bytes or K/M, e.g. 4M, not %r" % (text,)) from None
    if size < 65536 or size > 1 << 24 or size & (size - 1):
        raise ValueError("a flash size is a power of two from 64K to 16M, not %s" % (text,))
    return size


class _Faults:
    def __init__(self):
        self.stay_busy = False
        self.wel_stuck = False
        self.corrupt = None

    def set(self, stay_busy=None, wel_stuck=None, corrupt=-1):
        if stay_busy is not None:
            self.stay_busy = bool(stay_busy)
        if wel_stuck is not None:
            self.wel_stuck = bool(wel_stuck)
        if corrupt != -1:
            self.corrupt = None if corrupt is None else int(corrupt)

    def as_dict(self):
        return {"stay_busy": self.stay_busy, "wel_stuck": self.wel_stuck, "corrupt": self.corrupt}


def _counts(counter):
    return {str(k): v for k, v in sorted(counter.items())}


class SpiFlashPart:
    """A 3 V serial NOR flash with an SFDP table, answering on its bus's chip select.

    Commands: 0x9F JEDEC ID, 0x5A SFDP, 0x03 read, 0x0B fast read, 0x05
    status, 0x06/0x04 write enable/disable, 0x02 page program (wraps inside
    its 256-byte page, only clears bits), 0x20/0x52/0xD8 4/32/64 KiB erase,
    0xC7/0x60 chip erase. Busy, it answers the status command only.
    """

    PAGE = 256
    # (size, opcode, seconds): the part's typical times, which it is busy for
    ERASES = ((4096, 0x20, 0.045), (32768, 0x52, 0.12), (65536, 0xD8, 0.15))
    PROGRAM_TIME = 0.0007
    MANUFACTURER, MEMORY_TYPE = 0xEF, 0x40

    def __init__(self, size):
        self.size = size
        self.mem = bytearray(b"\xff" * size)
        self.jedec = bytes((self.MANUFACTURER, self.MEMORY_TYPE, size.bit_length() - 1))
        self.sfdp = True
        self.wel = False
        self.busy_until = 0.0
        self.erase_counts = {}           # sector number -> erases
        self.program_counts = {}         # sector number -> page programs
        self.chip_erase_time = 0.25 * (size >> 20) or 0.25
        self.faults = _Faults()
        self._table = self._sfdp_table()

    # -- SFDP: a header, one parameter header, the basic flash parameter table

    def _sfdp_table(self):
        dwords = [0] * 16
        dwords[0] = 0x1 | 0x20 << 8            # 4 KiB erase everywhere, opcode 0x20
        dwords[1] = self.size * 8 - 1          # density in bits, less one
        (s1, o1, t1), (s2, o2, t2), (s3, o3, t3) = self.ERASES
        dwords[7] = (s1.bit_length() - 1) | o1 << 8 | (s2.bit_length() - 1) << 16 | o2 << 24
        dwords[8] = (s3.bit_length() - 1) | o3 << 8
        # Erase times: count and unit per type (1 ms, 16 ms units), longest = typical x 8.
        dwords[9] = 3 | _time_field(t1, 0) | _time_field(t2, 1) | _time_field(t3, 2)
        program = max(int(round(self.PROGRAM_TIME / 64e-6)) - 1, 0)
        chip_count = max(int(round(self.chip_erase_time / 0.016)) - 1, 0)
        chip_unit = 0
        while chip_count > 31:
            chip_unit += 1
            chip_count = max(int(round(self.chip_erase_time / (0.016, 0.256, 4.0, 64.0)[chip_unit])) - 1, 0)
        dwords[10] = 2 | 8 << 4 | program << 8 | 1 << 13 | chip_count << 24 | chip_unit << 29
        bfpt = struct.pack("<16I", *dwords)
        header = b"SFDP" + bytes((6, 1, 0, 0xFF))
        param = bytes((0x00, 6, 1, 16)) + (16).to_bytes(3, "little") + b"\xff"
        return header + param + bfpt

    # -- the bus

    def busy(self):
        return time.monotonic() < self.busy_until

    def status(self):
        return 0x03 if self.busy() else 0x02 if self.wel else 0x00

    def transfer(self, mosi):
        """One chip-select frame: the bytes clocked in while `mosi` goes out."""
        if not mosi:
            return b""
        op, n = mosi[0], len(mosi)
        if op == 0x05:
            return b"\xff" + bytes((self.status(),)) * (n - 1)
        if self.busy():
            return b"\xff" * n           # busy: only the status command is answered
        if op == 0x9F:
            return (b"\xff" + self.jedec + b"\xff" * n)[:n]
        if op == 0x06:
            self.wel = not self.faults.wel_stuck
        elif op == 0x04:
            self.wel = False
        elif op in (0x03, 0x0B, 0x5A) and n > 4:
            skip = 5 if op != 0x03 else 4
            address = int.from_bytes(mosi[1:4], "big")
            count = max(n - skip, 0)
            if op == 0x5A:
                data = (self._table[address:] + b"\xff" * count)[:count] if self.sfdp else b"\xff" * count
            else:
                data = self._read(address, count)
            return b"\xff" * skip + data     # bytes, however data came
        elif op == 0x02 and n >= 4:
            self._program(int.from_bytes(mosi[1:4], "big") % self.size, mosi[4:])
        elif op in (0xC7, 0x60) and n == 1:
            self._erase(0, self.size, self.chip_erase_time)
        elif n >= 4:
            for size, opcode, seconds in self.ERASES:
                if op == opcode:
                    address = int.from_bytes(mosi[1:4], "big") % self.size // size * size
                    self._erase(address, size, seconds)
        return b"\xff" * n

    def _read(self, address, count):
        address %= self.size
        data = (self.mem[address:] + self.mem)[:count] if address + count > self.size \
            else self.mem[address:address + count]
        bad = self.faults.corrupt
        if bad is not None:
            for i in range(count):
                if (address + i) % self.size == bad:
                    data = data[:i] + bytes((data[i] ^ 1,)) + data[i + 1:]
        return data

    def _start(self, seconds):
        """Takes the write enable latch; False when it was not set."""
        if not self.wel:
            return False
        self.wel = False
        self.busy_until = float("inf") if self.faults.stay_busy else time.monotonic() + seconds
        return True

    def _program(self, address, data):
        if not data or not self._start(self.PROGRAM_TIME):
            return
        base, column = address - address % self.PAGE, address % self.PAGE
        for i, b in enumerate(data):
            self.mem[base + (column + i) % self.PAGE] &= b
        sector = address // SECTOR
        self.program_counts[sector] = self.program_counts.get(sector, 0) + 1

    def _erase(self, address, size, seconds):
        if not self._start(seconds):
            return
        self.mem[address:address + size] = b"\xff" * size
        for sector in range(address // SECTOR, (address + size) // SECTOR):
            self.erase_counts[sector] = self.erase_counts.get(sector, 0) + 1

    # -- the testing API

    def control(self, sfdp=None, jedec=None, clear_counts=False, **faults):
        if sfdp is not None:
            self.sfdp = bool(sfdp)
        if jedec is not None:
            self.jedec = bytes.fromhex(jedec) if isinstance(jedec, str) else bytes(jedec)
        if clear_counts:
            self.erase_counts.clear()
            self.program_counts.clear()
        self.faults.set(**faults)
        if faults.get("stay_busy") is False and self.busy_until == float("inf"):
            self.busy_until = 0.0

    def state(self):
        return {"size": self.size, "jedec": self.jedec.hex(), "sfdp": self.sfdp, "busy": self.busy(),
                "wel": self.wel, "erase_counts": _counts(self.erase_counts),
                "program_counts": _counts(self.program_counts), "faults": self.faults.as_dict()}


def _time_field(seconds, field):
    count, unit = max(int(round(seconds / 0.001)) - 1, 0), 0
    if count > 31:
        count, unit = max(int(round(seconds / 0.016)) - 1, 0), 1
    return (count | unit << 5) << (4 + 7 * field)


#: part name -> (size, page size)
EEPROM_PARTS = {
    "24c02": (256, 8), "24c04": (512, 16), "24c08": (1024, 16), "24c16": (2048, 16),
    "24c32": (4096, 32), "24c64": (8192, 32), "24c128": (16384, 64), "24c256": (32768, 64),
    "24c512": (65536, 128), "24c1024": (131072, 256),
}


class EepromPart:
    """A 24Cxx EEPROM: the first one or two bytes of a write set the address
    (parts up to 2 KiB take one, larger ones two; the address bits above
    them come from the low bits of the device address),
    the rest go into the page, wrapping inside it; then it does not
    acknowledge for its write cycle. Reads go on across the whole part."""

    WRITE_TIME = 0.005

    def __init__(self, name):
        try:
            self.size, self.page = EEPROM_PARTS[name.lower()]
        except KeyError:
            raise ValueError("unknown EEPROM %r (one of %s)" % (name, ", ".join(EEPROM_PARTS))) from None
        self.name = name.lower()
        self.addr_bytes = 1 if self.size <= 2048 else 2
        # Device addresses it answers at: the memory address bits above its one or two bytes.
        self.blocks = max(self.size >> (8 * self.addr_bytes), 1)
        self.mem = bytearray(b"\xff" * self.size)
        self.pointer = 0
        self.busy_until = 0.0
        self.write_counts = {}           # page number -> writes
        self.nacks = 0                   # addressings refused during a write cycle
        self.faults = _Faults()

    def busy(self):
        return time.monotonic() < self.busy_until

    def target(self, block):
        return _EepromAddress(self, block)

    def acknowledges(self):
        if self.busy():
            self.nacks += 1
            return False
        return True

    def write(self, block, data):
        if len(data) < self.addr_bytes:
            return                       # addressed only (acknowledge polling)
        self.pointer = (block << 8 * self.addr_bytes
                        | int.from_bytes(data[:self.addr_bytes], "big")) % self.size
        payload = data[self.addr_bytes:]
        if not payload:
            return
        base, column = self.pointer - self.pointer % self.page, self.pointer % self.page
        for i, b in enumerate(payload):
            self.mem[base + (column + i) % self.page] = b
        self.pointer = base + (column + len(payload)) % self.page
        page = base // self.page
        self.write_counts[page] = self.write_counts.get(page, 0) + 1
        self.busy_until = float("inf") if self.faults.stay_busy else time.monotonic() + self.WRITE_TIME

    def read(self, n):
        out = bytearray()
        for _ in range(n):
            b = self.mem[self.pointer]
            out.append(b ^ 1 if self.pointer == self.faults.corrupt else b)
            self.pointer = (self.pointer + 1) % self.size
        return bytes(out)

    def control(self, clear_counts=False, **faults):
        if clear_counts:
            self.write_counts.clear()
            self.nacks = 0
        self.faults.set(**faults)
        if faults.get("stay_busy") is False and self.busy_until == float("inf"):
            self.busy_until = 0.0

    def state(self):
        return {"part": self.name, "size": self.size, "page": self.page, "busy": self.busy(),
                "write_counts": _counts(self.write_counts), "nacks": self.nacks,
                "faults": self.faults.as_dict()}


class _EepromAddress:
    """One of the device addresses a part answers at."""

    def __init__(self, part, block):
        self.part, self.block = part, block

    def acknowledges(self):
        return self.part.acknowledges()

    def write(self, data):
        self.part.write(self.block, data)

    def read(self, n):
        return self.part.read(n)
