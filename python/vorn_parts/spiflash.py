"""SPI NOR flash on a bridge's SPI bus: identify, read, erase, write, verify.

Each `spi_transceive` is one chip-select frame: the bridge asserts chip
select, clocks out the request's bytes while clocking in as many, and
releases it. A flash command (opcode, address, data) must therefore fit in
one request, and a read in one response; every command here is sized so.
"""
import time

from .common import (PartBusy, PartError, Progress, UnknownPart, WriteEnableError, as_stage,
                     check_range, check_readback, hex_address)

READ_ID, READ_SFDP, READ_DATA, READ_STATUS = 0x9F, 0x5A, 0x03, 0x05
WRITE_ENABLE, PAGE_PROGRAM, CHIP_ERASE = 0x06, 0x02, 0xC7
BUSY, WEL = 0x01, 0x02
HEADER = 4                               # opcode and a 3-byte address
MAX_3BYTE = 1 << 24
# What a poll of the status register may add to a part's own figure: the
# bridge's round trip, which the part's data sheet does not know about.
LINK_ALLOWANCE = 0.1
# How long a part found busy is waited for before it is identified: the
# longest chip erase of the parts driven (16 MiB).
BUSY_AT_START = 400.0


class EraseType:
    """One erase command of the part: `size` bytes, `opcode`, and its typical
    and longest time in seconds."""

    def __init__(self, size, opcode, typical, longest):
        self.size, self.opcode, self.typical, self.longest = size, opcode, typical, longest

    def __repr__(self):
        return "EraseType(size=%d, opcode=0x%02x, typical=%g, longest=%g)" % (
            self.size, self.opcode, self.typical, self.longest)


class FlashInfo:
    """What is known about the part: its name, JEDEC ID (3 bytes), size,
    page size, erase types (smallest first), chip erase and page program
    times (typical, longest) in seconds, and where it came from ("sfdp",
    "table" or "given")."""

    def __init__(self, name, jedec, size, erase, chip_erase, program, source, page=256):
        self.name, self.jedec, self.size, self.page = name, bytes(jedec), size, page
        self.erase = sorted(erase, key=lambda e: e.size)
        self.chip_erase, self.program, self.source = chip_erase, program, source

    def as_dict(self):
        """The part as plain values (for JSON): name, jedec_id, size, page_size,
        erase_sizes, source."""
        return {"name": self.name, "jedec_id": self.jedec.hex(), "size": self.size,
                "page_size": self.page, "erase_sizes": [e.size for e in self.erase],
                "source": self.source}


def _table_part(name, size):
    # Figures common to the 3 V serial NOR parts of these families (longest
    # times as their data sheets give them).
    erase = [EraseType(4096, 0x20, 0.045, 0.4), EraseType(32768, 0x52, 0.12, 1.6),
             EraseType(65536, 0xD8, 0.15, 2.0)]
    mib = size >> 20
    return name, size, erase, (2.5 * mib, 25.0 * mib), (0.0007, 0.005)


#: Parts known by their JEDEC ID, for those without an SFDP table.
PARTS = {
    bytes.fromhex(jedec): _table_part(name, size << 20) for jedec, name, size in (
        ("ef4014", "W25Q80", 1), ("ef4015", "W25Q16", 2), ("ef4016", "W25Q32", 4),
        ("ef4017", "W25Q64", 8), ("ef4018", "W25Q128", 16),
        ("ef7016", "W25Q32JV-M", 4), ("ef7017", "W25Q64JV-M", 8), ("ef7018", "W25Q128JV-M", 16),
        ("c22014", "MX25L8006E", 1), ("c22015", "MX25L1606E", 2), ("c22016", "MX25L3233F", 4),
        ("c22017", "MX25L6433F", 8), ("c22018", "MX25L12835F", 16),
        ("c84015", "GD25Q16", 2), ("c84016", "GD25Q32", 4), ("c84017", "GD25Q64", 8),
        ("c84018", "GD25Q128", 16),
        ("9d6016", "IS25LP032", 4), ("9d6017", "IS25LP064", 8), ("9d6018", "IS25LP128", 16),
        ("20ba16", "N25Q032", 4), ("20ba17", "N25Q064", 8), ("20ba18", "N25Q128", 16),
    )
}


def _u32(data, dword):
    return int.from_bytes(data[4 * dword:4 * dword + 4], "little")


def _erase_time(dword10, field):
    """(typical, longest) seconds of erase type `field` (0-3) in the basic table."""
    shift = 4 + 7 * field
    count, unit = (dword10 >> shift) & 0x1F, (dword10 >> (shift + 5)) & 0x3
    typical = (count + 1) * (0.001, 0.016, 0.128, 1.0)[unit]
    return typical, typical * 2 * ((dword10 & 0xF) + 1)


def parse_basic_table(jedec, bfpt, name=None):
    """FlashInfo from an SFDP basic flash parameter table (its bytes)."""
    if len(bfpt) < 36:
        raise ValueError("the basic parameter table is %d bytes, too short" % len(bfpt))
    density = _u32(bfpt, 1)
    bits = 1 << (density & 0x7FFFFFFF) if density & 0x80000000 else density + 1
    size = bits // 8
    timed = len(bfpt) >= 44
    dword10 = _u32(bfpt, 9) if timed else 0
    erase = []
    for field in range(4):
        dword = _u32(bfpt, 7 + field // 2) >> (16 * (field % 2))
        exponent, opcode = dword & 0xFF, (dword >> 8) & 0xFF
        if exponent:
            typical, longest = _erase_time(dword10, field) if timed else (0.5, 4.0)
            erase.append(EraseType(1 << exponent, opcode, typical, longest))
    if not erase and _u32(bfpt, 0) & 0x3 == 1:
        erase.append(EraseType(4096, (_u32(bfpt, 0) >> 8) & 0xFF, 0.5, 4.0))
    if not erase:
        raise ValueError("the basic parameter table names no erase command")
    page, program, chip = 256, (0.001, 0.01), (size / 65536 * 0.5, size / 65536 * 4.0)
    if timed:
        dword11 = _u32(bfpt, 10)
        page = 1 << ((dword11 >> 4) & 0xF)
        typical = (((dword11 >> 8) & 0x1F) + 1) * (64e-6 if dword11 >> 13 & 1 else 8e-6)
        program = (typical, typical * 2 * ((dword11 & 0xF) + 1))
        typical = (((dword11 >> 24) & 0x1F) + 1) * (0.016, 0.256, 4.0, 64.0)[(dword11 >> 29) & 3]
        chip = (typical, typical * 2 * ((dword10 & 0xF) + 1))
    return FlashInfo(name or "SFDP part %s" % jedec.hex(), jedec, size, erase, chip, program,
                     "sfdp", page=min(page, 256))


class SpiFlash:
    """A SPI NOR flash on SPI bus `idx` of a `vorn.Device`.

    Identified on creation by its JEDEC ID and, where the part has one, its
    SFDP table (size, erase commands, times); a part without SFDP must be in
    PARTS, or its `size` given. Uses 3-byte addresses (parts up to 16 MiB).

    Long operations take `progress`, called as progress(stage, done, total)
    with stage "read", "erase", "write" or "verify" and byte counts.
    """

    def __init__(self, device, idx=0, size=None):
        self.device, self.idx = device, idx
        # A command and its answer are one request and one response each.
        self._frame = min(device.req_max_size(), device.resp_max_size())
        if self._frame <= HEADER:
            raise PartError("%s: the bridge carries %d bytes per SPI transfer, too few for "
                            "a flash command" % (self.where, self._frame))
        self.info = self._identify(size)
        if self.info.size > MAX_3BYTE:
            raise PartError("%s: %s has %d MiB, which needs 4-byte addresses; this drives "
                            "parts up to 16 MiB" % (self.where, self.info.name, self.info.size >> 20))

    @property
    def where(self):
        """How messages name the part: "SPI flash on SPI 0"."""
        return "SPI flash on SPI %d" % self.idx

    @property
    def size(self):
        """The part's size in bytes."""
        return self.info.size

    def __repr__(self):
        return "<SpiFlash %s, %d KiB, JEDEC %s, on SPI %d>" % (
            self.info.name, self.size >> 10, self.info.jedec.hex(), self.idx)

    # -- the wire

    def _xfer(self, data):
        return self.device.spi_transceive(data, self.idx)

    @staticmethod
    def _command(opcode, address, extra=0):
        cmd = bytearray(HEADER + extra)
        cmd[0], cmd[1], cmd[2], cmd[3] = opcode, address >> 16 & 0xFF, address >> 8 & 0xFF, address & 0xFF
        return cmd

    def status(self):
        """The status register (bit 0: busy, bit 1: write enable latch)."""
        return self._xfer(bytearray((READ_STATUS, 0)))[1]

    # -- identification

    def _identify(self, size):
        status = self.status()
        if status != 0xFF and status & BUSY:
            # Still erasing for a run cut short: a busy part answers nothing else.
            self._wait("what it was doing before", 0, (1.0, BUSY_AT_START))
        jedec = bytes(self._xfer(bytearray((READ_ID, 0, 0, 0)))[1:])
        if jedec in (b"\x00\x00\x00", b"\xff\xff\xff"):
            raise UnknownPart("%s: no part answers (its JEDEC ID reads %s)" % (self.where, jedec.hex(" ")))
        known = PARTS.get(jedec)
        if size is not None:
            name, _, erase, chip, program = known or _table_part("part %s" % jedec.hex(), size)
            return FlashInfo(name, jedec, size, erase, chip, program, "given")
        bfpt = self._basic_table()
        if bfpt is not None:
            try:
                return parse_basic_table(jedec, bfpt, known[0] if known else None)
            except ValueError as e:
                if known is None:
                    raise UnknownPart("%s: JEDEC ID %s: %s" % (self.where, jedec.hex(" "), e)) from None
        if known is None:
            raise UnknownPart("%s: JEDEC ID %s is not a part this knows, and it has no SFDP table; "
                              "give its size: SpiFlash(device, size=...), --size" % (
                                  self.where, jedec.hex(" ")))
        name, part_size, erase, chip, program = known
        return FlashInfo(name, jedec, part_size, erase, chip, program, "table")

    def _sfdp(self, address, length):
        out = bytearray()
        step = self._frame - HEADER - 1          # a dummy byte follows the address
        while len(out) < length:
            n = min(step, length - len(out))
            out += bytes(self._xfer(self._command(READ_SFDP, address + len(out), 1 + n))[HEADER + 1:])
        return bytes(out)

    def _basic_table(self):
        """The bytes of the SFDP basic flash parameter table, or None."""
        header = self._sfdp(0, 8)
        if header[:4] != b"SFDP":
            return None
        count = header[6] + 1
        params = self._sfdp(8, 8 * count)
        for i in range(count):
            p = params[8 * i:8 * i + 8]
            if p[0] == 0x00 and p[7] == 0xFF:    # parameter id 0xFF00: the basic table
                return self._sfdp(int.from_bytes(p[4:7], "little"), 4 * p[3])
        return None

    # -- waiting

    def _wait(self, what, address, times):
        """Polls the busy bit until the part is done with `what` at `address`;
        PartBusy past its longest time."""
        typical, longest = times
        started = time.monotonic()
        deadline = started + longest + LINK_ALLOWANCE
        pause = min(typical / 8, 0.01)
        while True:
            # Only an answer asked for after the deadline counts: this host
            # may have been held up between an earlier one and the check.
            asked = time.monotonic()
            status = self.status()
            if not status & BUSY:
                return
            if asked > deadline:
                now = time.monotonic()
                raise PartBusy("%s still busy %.2f s after %s at %s (it takes at most %g s; "
                               "status 0x%02x)" % (self.where, now - started, what,
                                                   hex_address(address), longest, status), address)
            if pause >= 0.0005:
                time.sleep(pause)

    def _write_enable(self, what, address):
        for attempt in range(2):
            self._xfer(bytearray((WRITE_ENABLE,)))
            status = self.status()
            if status & (BUSY | WEL) == WEL:
                return
            if not status & BUSY or attempt:
                break
            # Busy with what was begun before (a run cut short): a busy part
            # ignores the write enable, and shows the latch of that operation.
            self._wait("what it was doing before %s" % what, address, self.info.chip_erase)
        raise WriteEnableError("%s: write enable did not latch before %s at %s (status 0x%02x)"
                               % (self.where, what, hex_address(address), status), address)

    # -- operations

    def read(self, offset, length, progress=None):
        """`length` bytes from `offset`, as bytes."""
        check_range("read", offset, length, self.size)
        step = self._frame - HEADER
        out = bytearray(length)
        report = Progress(progress, "read", length)
        # The link's rate is the limit: one command buffer, and bytearray(),
        # which takes the answer's list of ints several times faster than bytes().
        xfer, idx = self.device.spi_transceive, self.idx
        cmd = self._command(READ_DATA, offset, min(step, length))
        done = 0
        while done < length:
            n = min(step, length - done)
            if n < len(cmd) - HEADER:
                cmd = self._command(READ_DATA, offset + done, n)
            else:
                at = offset + done
                cmd[1], cmd[2], cmd[3] = at >> 16 & 0xFF, at >> 8 & 0xFF, at & 0xFF
            out[done:done + n] = memoryview(bytearray(xfer(cmd, idx)))[HEADER:]
            done += n
            if progress is not None:
                report.add(n)
        return bytes(out)

    def verify(self, offset, data, progress=None):
        """Reads back `data`'s range; VerifyError at the first byte that differs."""
        data = bytes(data)
        check_readback(self.where, offset, data, self.read(offset, len(data), as_stage(progress, "verify")))

    def erase_plan(self, offset, length):
        """[(address, EraseType or None for the chip erase)]: the fewest erase
        commands that cover [offset, offset + length), which must lie on
        boundaries of the smallest erase size."""
        unit = self.info.erase[0].size
        if offset % unit or length % unit:
            start, end = offset // unit * unit, -(-(offset + length) // unit) * unit
            raise ValueError("erase 0x%x..0x%x does not lie on %d KiB boundaries (0x%x..0x%x would)"
                             % (offset, offset + length, unit >> 10, start, end))
        check_range("erase", offset, length, self.size)
        if offset == 0 and length == self.size:
            return [(0, None)]
        plan, address, end = [], offset, offset + length
        while address < end:
            kind = max((e for e in self.info.erase if address % e.size == 0 and address + e.size <= end),
                       key=lambda e: e.size)
            plan.append((address, kind))
            address += kind.size
        return plan

    def erase(self, offset=0, length=None, progress=None):
        """Erases [offset, offset + length) (to the end of the part when
        length is None) with the fewest commands; returns their number."""
        if length is None:
            length = self.size - offset
        plan = self.erase_plan(offset, length)
        self._run_erase(plan, Progress(progress, "erase", length))
        return len(plan)

    def _run_erase(self, plan, report):
        for address, kind in plan:
            if kind is None:
                what = "erasing the chip"
                self._write_enable(what, address)
                self._xfer(bytearray((CHIP_ERASE,)))
                self._wait(what, address, self.info.chip_erase)
                report.add(self.size)
                continue
            what = "erasing the %d KiB" % (kind.size >> 10)
            self._write_enable(what, address)
            self._xfer(self._command(kind.opcode, address))
            self._wait(what, address, (kind.typical, kind.longest))
            report.add(kind.size)

    def _program(self, address, data, report):
        """Programs `data` at `address`, never across a page, each command
        within one request."""
        step = min(self.info.page, self._frame - HEADER)
        done, page = 0, self.info.page
        while done < len(data):
            at = address + done
            n = min(step, page - at % page, len(data) - done)
            self._write_enable("programming", at)
            cmd = self._command(PAGE_PROGRAM, at, n)
            cmd[HEADER:] = data[done:done + n]
            self._xfer(cmd)
            self._wait("programming", at, self.info.program)
            done += n
            report.add(n)

    def write(self, offset, data, verify=True, progress=None):
        """Writes `data` at `offset`: erases only the sectors whose bytes must
        change from 0 to 1, keeping what they hold outside the range, programs
        the pages that differ, and (verify) reads the range back.

        Returns a dict: bytes, sectors erased, erase commands, bytes
        programmed."""
        data = bytes(data)
        check_range("write", offset, len(data), self.size)
        summary = {"offset": offset, "bytes": len(data), "sectors_erased": 0, "erase_commands": 0,
                   "bytes_programmed": 0, "verified": False}
        if not data:
            return summary
        unit = self.info.erase[0].size
        start, end = offset // unit * unit, -(-(offset + len(data)) // unit) * unit
        current = self.read(start, end - start, as_stage(progress, "read"))
        merged = bytearray(current)
        merged[offset - start:offset - start + len(data)] = data
        erase, program = [], []                  # sectors, [(address, bytes)]
        for at in range(start, end, unit):
            old, new = current[at - start:at - start + unit], merged[at - start:at - start + unit]
            if old == new:
                continue
            wanted = int.from_bytes(new, "big")
            if int.from_bytes(old, "big") & wanted == wanted:    # only 1s become 0s
                program += self._pages(at, old, new)
            else:
                erase.append(at)
                program += self._pages(at, b"\xff" * unit, new)
        plan = []
        for first, last in _runs(erase, unit):
            plan += self.erase_plan(first, last - first)
        self._run_erase(plan, Progress(progress, "erase", len(erase) * unit))
        report = Progress(progress, "write", sum(len(chunk) for _, chunk in program))
        for at, chunk in program:
            self._program(at, chunk, report)
        summary.update(sectors_erased=len(erase), erase_commands=len(plan), bytes_programmed=report.done)
        if verify:
            self.verify(start, merged, progress)
            summary["verified"] = True
        return summary

    def _pages(self, address, old, new):
        """[(address, bytes)] of the pages of `new` that differ from `old`."""
        page = self.info.page
        return [(address + i, bytes(new[i:i + page])) for i in range(0, len(new), page)
                if new[i:i + page] != old[i:i + page]]


def _runs(addresses, unit):
    """Consecutive addresses `unit` apart as [(first, end)]."""
    runs = []
    for at in addresses:
        if runs and runs[-1][1] == at:
            runs[-1][1] = at + unit
        else:
            runs.append([at, at + unit])
    return [tuple(r) for r in runs]

