"""24Cxx I2C EEPROMs on a bridge's I2C bus: read, write, verify.

The bridge answers a transfer that the target does not acknowledge with a
non-zero status ("bad response N"); the part does not acknowledge while it
writes a page, so that is how the end of its write cycle is found.
"""
import time

from .common import PartBusy, PartError, Progress, as_stage, check_range, check_readback, hex_address

#: part name -> (size in bytes, page size in bytes)
PARTS = {
    "24c01": (128, 8), "24c02": (256, 8), "24c04": (512, 16), "24c08": (1024, 16),
    "24c16": (2048, 16), "24c32": (4096, 32), "24c64": (8192, 32), "24c128": (16384, 64),
    "24c256": (32768, 64), "24c512": (65536, 128), "24c1024": (131072, 256),
}
# Seconds beyond the part's write cycle that acknowledge polling goes on:
# each poll is a round trip to the bridge.
LINK_ALLOWANCE = 0.1
# Between polls: a part's write cycle is milliseconds, which a poll in a
# tight loop would only fill with refused transfers.
POLL_PAUSE = 0.0005


def _refused(exc):
    """The bridge's answer for a target that did not acknowledge."""
    return isinstance(exc, RuntimeError) and str(exc).startswith("bad response")


class I2cEeprom:
    """A 24Cxx EEPROM of `size` bytes with `page`-byte write pages at 7-bit
    address `addr` on I2C bus `idx` of a `vorn.Device`.

    Parts up to 2 KiB take a one-byte memory address, larger ones two; what
    does not fit there goes into the low bits of the device address (a 24c16
    answers at addr..addr+7, a 24c1024 at addr and addr+1). `write_time` is
    the part's longest write cycle in seconds. Operations take `progress`,
    called as progress(stage, done, total) with stage "read", "write" or
    "verify".
    """

    def __init__(self, device, addr=0x50, size=256, page=8, idx=0, addr_bytes=None, write_time=0.01):
        if size <= 0 or page <= 0 or size % page:
            raise ValueError("an EEPROM of %d bytes cannot have %d-byte pages" % (size, page))
        self.device, self.addr, self.size, self.page, self.idx = device, addr, size, page, idx
        self.addr_bytes = addr_bytes or (1 if size <= 2048 else 2)
        self.block = 256 ** self.addr_bytes      # bytes behind one device address
        blocks = -(-size // self.block)
        if blocks > 8 or addr & (blocks - 1) or not 0 <= addr + blocks - 1 <= 0x7F:
            raise ValueError("a %d-byte EEPROM with %d-byte memory addresses answers at %d device "
                             "addresses, which cannot start at 0x%02x" % (size, self.addr_bytes, blocks, addr))
        self.write_time = write_time
        self._req, self._resp = device.req_max_size(), device.resp_max_size()
        if self._req <= 4 + self.addr_bytes or self._resp <= 0:
            raise PartError("%s: the bridge's requests (%d bytes) are too short for it"
                            % (self.where, self._req))

    @classmethod
    def part(cls, device, name, addr=0x50, idx=0, **options):
        """The EEPROM of the 24Cxx part `name` ("24c02" .. "24c1024")."""
        try:
            size, page = PARTS[name.lower()]
        except KeyError:
            raise ValueError("unknown EEPROM part %r (one of %s)" % (name, ", ".join(PARTS))) from None
        return cls(device, addr, size, page, idx, **options)

    @property
    def where(self):
        """How messages name the part: "I2C EEPROM at 0x50 on I2C 0"."""
        return "I2C EEPROM at 0x%02x on I2C %d" % (self.addr, self.idx)

    def __repr__(self):
        return "<I2cEeprom %d bytes, %d-byte pages, at 0x%02x on I2C %d>" % (
            self.size, self.page, self.addr, self.idx)

    def _target(self, address):
        """(device address, memory address bytes) of a memory address."""
        low = address % self.block
        return self.addr + address // self.block, low.to_bytes(self.addr_bytes, "big")

    def _acknowledged(self, what, address, transfer):
        """transfer()'s result. A part still writing what a run cut short
        sent it refuses everything for its write cycle: a refusal is waited
        out once before it counts."""
        try:
            return transfer()
        except RuntimeError as e:
            if not _refused(e):
                raise
            first = e
        try:
            self._poll(address)
            return transfer()
        except PartBusy:
            pass
        except RuntimeError as e:
            if not _refused(e):
                raise
        raise PartError("%s did not acknowledge %s at %s (%s)"
                        % (self.where, what, hex_address(address), first), address) from first

    def read(self, offset, length, progress=None):
        """`length` bytes from `offset`, as bytes; reads never cross the
        device address that a memory address belongs to."""
        check_range("read", offset, length, self.size)
        out = bytearray()
        report = Progress(progress, "read", length)
        while len(out) < length:
            at = offset + len(out)
            n = min(self._resp, length - len(out), self.block - at % self.block)
            target, mem = self._target(at)
            out += bytes(self._acknowledged("reading", at, lambda: self.device.i2c_transceive(
                target, bytearray(mem), n, self.idx)))
            report.add(n)
        return bytes(out)

    def _poll(self, address):
        """Waits out the write cycle: the part acknowledges again when done."""
        started = time.monotonic()
        deadline = started + self.write_time + LINK_ALLOWANCE
        target, _ = self._target(address)
        while True:
            asked = time.monotonic()         # only a refusal asked for after the deadline counts
            try:
                self.device.i2c_write(target, [], self.idx)
                return
            except RuntimeError as e:
                if not _refused(e):
                    raise
                if asked > deadline:
                    raise PartBusy("%s still not acknowledging %.2f s after writing the page at %s "
                                   "(its write cycle takes at most %g s; %s)" % (
                                       self.where, time.monotonic() - started, hex_address(address),
                                       self.write_time, e), address) from e
                time.sleep(POLL_PAUSE)

    def write(self, offset, data, verify=True, progress=None):
        """Writes `data` at `offset`, split at page boundaries (a page write
        wraps inside its page), waiting out each write cycle; reads it back
        when `verify`. Returns a dict: bytes, page writes, verified."""
        data = bytes(data)
        check_range("write", offset, len(data), self.size)
        step = self._req - 2 - self.addr_bytes   # i2c_write's payload: address, memory address, data
        done, writes = 0, 0
        report = Progress(progress, "write", len(data))
        while done < len(data):
            at = offset + done
            n = min(step, self.page - at % self.page, len(data) - done)
            target, mem = self._target(at)
            chunk = bytearray(mem) + data[done:done + n]
            self._acknowledged("writing", at, lambda: self.device.i2c_write(target, chunk, self.idx))
            self._poll(at)
            done += n
            writes += 1
            report.add(n)
        summary = {"offset": offset, "bytes": len(data), "page_writes": writes, "verified": False}
        if verify and data:
            self.verify(offset, data, progress)
            summary["verified"] = True
        return summary

    def verify(self, offset, data, progress=None):
        """Reads back `data`'s range; VerifyError at the first byte that differs."""
        data = bytes(data)
        check_readback(self.where, offset, data, self.read(offset, len(data), as_stage(progress, "verify")))
