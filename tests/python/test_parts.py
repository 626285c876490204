"""vorn_parts against the virtual bridge's SPI NOR flash and 24Cxx EEPROM,
through the real module over a pty."""
import random
import re
import struct
import time

import pytest

import vorn
from vorn_parts import (I2cEeprom, PartBusy, PartError, SpiFlash, UnknownPart, VerifyError,
                        WriteEnableError)
from vorn_sim.model import REQ_HEADER

SECTOR = 4096


def pattern(n, seed):
    return random.Random(seed).randbytes(n)


def spi_payloads(sim):
    """The payload of every spi_transceive the simulator received."""
    out = []
    for frame in sim.requests():
        kind, _, fn, _ = REQ_HEADER.unpack_from(frame)
        if kind == 7 and fn == 5:
            out.append(frame[REQ_HEADER.size:])
    return out


@pytest.fixture
def flash_sim(sim_factory):
    return sim_factory(spi_flash="4M")


@pytest.fixture
def flash_dev(flash_sim):
    return vorn.UARTInterface.get_device(flash_sim.port, 115200)


# ------------------------------------------------------------------ SPI flash

def test_unaligned_image_is_written_verified_and_read_back_keeping_its_neighbours(flash_sim, flash_dev):
    old = pattern(0x80000, 1)
    flash_sim.part_memory("spi_flash", 0, data=old)
    image = pattern(300 * 1024 + 77, 2)
    offset = 0x12345
    stages = []
    flash = SpiFlash(flash_dev)
    summary = flash.write(offset, image, progress=lambda *a: stages.append(a))

    first, end = offset // SECTOR, -(-(offset + len(image)) // SECTOR)
    state = flash_sim.part("spi_flash")
    assert state["erase_counts"] == {s: 1 for s in range(first, end)}
    assert set(state["program_counts"]) == set(range(first, end))
    # 0x12000..0x5e000: six 4 KiB to 0x18000, 32 KiB, three 64 KiB to 0x50000, 32 KiB, six 4 KiB.
    assert summary["erase_commands"] == 6 + 1 + 3 + 1 + 6
    assert summary["sectors_erased"] == end - first and summary["verified"]
    assert flash.read(offset, len(image)) == image
    expected = bytearray(old)
    expected[offset:offset + len(image)] = image
    assert flash_sim.part_memory("spi_flash", 0, 0x80000) == expected
    finals = {}
    for stage, done, total in stages:
        finals[stage] = (done, total)
    assert list(finals) == ["read", "erase", "write", "verify"]
    assert all(done == total for done, total in finals.values())


@pytest.mark.parametrize("before, data, erased, programmed", [
    pytest.param(b"\xff" * 300, b"\x12" * 300, 0, True, id="blank: programmed without erasing"),
    pytest.param(b"\x12" * 300, b"\x12" * 300, 0, False, id="same bytes: left alone"),
    pytest.param(b"\xf3" * 300, b"\x33" * 300, 0, True, id="bits only cleared: programmed in place"),
    pytest.param(b"\x00" * 300, b"\x01" * 300, 1, True, id="a bit set: its sector erased"),
])
def test_write_erases_only_where_a_bit_must_be_set(flash_sim, flash_dev, before, data, erased, programmed):
    flash_sim.part_memory("spi_flash", 0x3100, data=before)
    summary = SpiFlash(flash_dev).write(0x3100, data)
    state = flash_sim.part("spi_flash")
    assert sum(state["erase_counts"].values()) == erased == summary["sectors_erased"]
    assert bool(state["program_counts"]) == programmed
    assert flash_sim.part_memory("spi_flash", 0x3100, 300) == data


def test_commands_fit_the_bridge_and_never_cross_a_page(sim_factory):
    sim = sim_factory(spi_flash="1M", req_max=200, resp_max=130)
    flash = SpiFlash(vorn.UARTInterface.get_device(sim.port, 115200))
    image = pattern(1000, 3)
    sim.clear()
    flash.write(0x1f0, image)
    payloads = spi_payloads(sim)
    assert max(map(len, payloads)) == 130          # the smaller limit sizes reads and programs
    programs = [p for p in payloads if p[0] == 0x02]
    for p in programs:
        address = int.from_bytes(p[1:4], "big")
        assert address % 256 + len(p) - 4 <= 256, hex(address)
    assert b"".join(p[4:] for p in programs)[0xF0:0xF0 + len(image)] == image
    assert flash.read(0x1f0, len(image)) == image


@pytest.mark.parametrize("offset, length, expected", [
    (0, 4 << 20, [(0, "chip")]),
    (0x1000, 0x1000, [(0x1000, 4096)]),
    (0xF000, 0x12000, [(0xF000, 4096), (0x10000, 65536), (0x20000, 4096)]),
    (0x8000, 0x18000, [(0x8000, 32768), (0x10000, 65536)]),
    (0x3F0000, 0x10000, [(0x3F0000, 65536)]),
])
def test_erase_takes_the_fewest_commands(flash_sim, flash_dev, offset, length, expected):
    flash = SpiFlash(flash_dev)
    assert [(a, "chip" if k is None else k.size) for a, k in flash.erase_plan(offset, length)] == expected
    flash_sim.part_memory("spi_flash", 0, data=b"\x00" * (1 << 20))
    assert flash.erase(offset, length) == len(expected)
    sectors = flash_sim.part("spi_flash")["erase_counts"]
    assert sectors == {s: 1 for s in range(offset // SECTOR, (offset + length) // SECTOR)}


@pytest.mark.parametrize("offset, length, message", [
    (0x1000, 0x800, "does not lie on 4 KiB boundaries (0x1000..0x2000 would)"),
    (0x3FF000, 0x2000, "outside the part"),
])
def test_erase_refuses_ranges_it_cannot_erase_exactly(flash_sim, flash_dev, offset, length, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        SpiFlash(flash_dev).erase(offset, length)
    assert flash_sim.part("spi_flash")["erase_counts"] == {}


@pytest.mark.parametrize("fault, operation, error, message", [
    ({"stay_busy": True}, "erase", PartBusy,
     r"SPI flash on SPI 0 still busy [0-9.]+ s after erasing the 4 KiB at 0x002000 \(it takes at most "
     r"[0-9.]+ s; status 0x03\)"),
    ({"stay_busy": True}, "write", PartBusy, r"still busy [0-9.]+ s after programming at 0x002100"),
    ({"wel_stuck": True}, "erase", WriteEnableError,
     r"SPI flash on SPI 0: write enable did not latch before erasing the 4 KiB at 0x002000 \(status 0x00\)"),
    ({"wel_stuck": True}, "write", WriteEnableError, r"did not latch before programming at 0x002100"),
    ({"corrupt": 0x2105}, "write", VerifyError,
     r"SPI flash on SPI 0: read-back differs at 0x002105: expected 0x([0-9a-f]{2}), read 0x[0-9a-f]{2} "
     r"\(1 byte differ in 0x002000..0x003000\)"),
])
def test_part_faults_name_what_and_where(flash_sim, flash_dev, fault, operation, error, message):
    flash = SpiFlash(flash_dev)
    flash_sim.part("spi_flash", **fault)
    with pytest.raises(error, match=message) as info:
        if operation == "erase":
            flash.erase(0x2000, SECTOR)
        else:
            flash.write(0x2100, pattern(10, 4))
    assert info.value.address in (0x2000, 0x2100, 0x2105)
    flash_sim.part("spi_flash", stay_busy=False, wel_stuck=False, corrupt=None)
    assert flash.status() & 0x01 == 0           # the part recovers and answers again


class HeldUp:
    """The device, with this host held up for `pause` s after the first
    answer that says the part is busy, as a loaded machine does."""

    def __init__(self, dev, pause):
        self.dev, self.pause = dev, pause

    def __getattr__(self, name):
        return getattr(self.dev, name)

    def spi_transceive(self, data, idx=0):
        answer = self.dev.spi_transceive(data, idx)
        if data[0] == 0x05 and answer[1] & 1 and self.pause:
            time.sleep(self.pause)
            self.pause = 0
        return answer

    def i2c_write(self, addr, data, idx=0):
        try:
            return self.dev.i2c_write(addr, data, idx)
        except RuntimeError:
            if self.pause and not data:
                time.sleep(self.pause)
                self.pause = 0
            raise


def test_a_host_held_up_past_the_time_out_asks_again_before_giving_up(flash_sim, flash_dev, sim_factory):
    # The 4 KiB erase takes 45 ms and times out after 0.48 s; the host stalls
    # for 0.6 s right after a busy answer.
    assert SpiFlash(HeldUp(flash_dev, 0.6)).erase(0x1000, SECTOR) == 1
    sim = sim_factory(eeprom="24c02")
    dev = HeldUp(vorn.UARTInterface.get_device(sim.port, 115200), 0.3)
    assert I2cEeprom.part(dev, "24c02").write(0, b"serial")["verified"]


def test_a_part_still_busy_from_before_is_waited_for(flash_sim, flash_dev):
    # A run cut short left a 64 KiB erase going (150 ms): busy, the part
    # ignores the ID, the write enable and the program.
    flash_dev.spi_transceive([0x06], 0)
    flash_dev.spi_transceive([0xD8, 0, 0, 0], 0)
    flash = SpiFlash(flash_dev)
    assert flash.info.name == "W25Q32"
    flash_dev.spi_transceive([0x06], 0)
    flash_dev.spi_transceive([0xD8, 0, 0, 0], 0)
    assert flash.write(0x100, b"after")["verified"]


@pytest.mark.parametrize("changes, size, result", [
    ({}, None, ("W25Q32", 4 << 20, "sfdp")),
    ({"sfdp": False}, None, ("W25Q32", 4 << 20, "table")),
    ({"sfdp": False, "jedec": "c84017"}, None, ("GD25Q64", 8 << 20, "table")),
    ({"jedec": "1f2233"}, None, ("SFDP part 1f2233", 4 << 20, "sfdp")),
    ({"sfdp": False, "jedec": "1f2233"}, 1 << 20, ("part 1f2233", 1 << 20, "given")),
    ({"sfdp": False, "jedec": "1f2233"}, None,
     "SPI flash on SPI 0: JEDEC ID 1f 22 33 is not a part this knows, and it has no SFDP table"),
])
def test_identification_by_sfdp_then_table(flash_sim, flash_dev, changes, size, result):
    flash_sim.part("spi_flash", **changes)
    if isinstance(result, str):
        with pytest.raises(UnknownPart, match=re.escape(result)):
            SpiFlash(flash_dev, size=size)
        return
    info = SpiFlash(flash_dev, size=size).info
    assert (info.name, info.size, info.source) == result


def test_no_flash_on_the_bus_is_named(dev):
    # The plain virtual bridge ties MISO to MOSI: the ID reads 00 00 00.
    with pytest.raises(UnknownPart, match="SPI flash on SPI 0: no part answers"):
        SpiFlash(dev)


def test_read_checks_its_range(flash_dev):
    flash = SpiFlash(flash_dev)
    with pytest.raises(ValueError, match=r"read 0x3ffff0..0x400010 is outside the part"):
        flash.read(0x3FFFF0, 0x20)
    assert flash.read(0x3FFFF0, 0x10) == b"\xff" * 16


# --------------------------------------------------------------------- EEPROM

@pytest.mark.parametrize("part, offset, length, page_writes", [
    # 1-byte addresses; across three 8-byte pages
    ("24c02", 5, 20, 4),
    # the top 3 address bits in the device address (0x50..0x57), to the last byte
    ("24c16", 2048 - 40, 40, 3),
    ("24c16", 250, 12, 2),
    # 2-byte addresses; 64-byte pages, the last one of the part
    ("24c256", 32768 - 100, 100, 2),
    ("24c512", 1000, 700, 7),
    # the 17th address bit in the device address (0x50, 0x51), across it
    ("24c1024", 65536 - 300, 600, 4),
])
def test_eeprom_writes_split_at_pages_and_read_back(sim_factory, part, offset, length, page_writes):
    sim = sim_factory(eeprom=part)
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    eeprom = I2cEeprom.part(dev, part)
    data = pattern(length, 5)
    summary = eeprom.write(offset, data)
    assert summary == {"offset": offset, "bytes": length, "page_writes": page_writes, "verified": True}
    state = sim.part("eeprom")
    assert sum(state["write_counts"].values()) == page_writes
    assert state["nacks"] > 0                      # it waited out write cycles by polling
    assert sim.part_memory("eeprom", offset, length) == data
    assert eeprom.read(0, eeprom.size)[offset:offset + length] == data
    assert set(sim.part_memory("eeprom", 0, offset)) <= {0xFF}


def test_eeprom_writes_fit_the_bridge(sim_factory):
    sim = sim_factory(eeprom="24c512", req_max=130, resp_max=128)
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    eeprom = I2cEeprom.part(dev, "24c512")
    data = pattern(300, 6)
    sim.clear()
    eeprom.write(60, data)
    writes = [f[REQ_HEADER.size:] for f in sim.requests()
              if REQ_HEADER.unpack_from(f)[:3:2] == (2, 1) and len(f) > REQ_HEADER.size + 2]
    for w in writes:
        address, n = int.from_bytes(w[2:4], "big"), len(w) - 4
        assert n <= 126 and address % 128 + n <= 128, (hex(address), n)
    assert b"".join(w[4:] for w in writes) == data


@pytest.mark.parametrize("fault, error, message", [
    ({"stay_busy": True}, PartBusy,
     r"I2C EEPROM at 0x50 on I2C 0 still not acknowledging [0-9.]+ s after writing the page at "
     r"0x000008 \(its write cycle takes at most 0.01 s; bad response -9\)"),
    ({"corrupt": 12}, VerifyError, r"I2C EEPROM at 0x50 on I2C 0: read-back differs at 0x00000c"),
])
def test_eeprom_faults(sim_factory, fault, error, message):
    sim = sim_factory(eeprom="24c02")
    eeprom = I2cEeprom.part(vorn.UARTInterface.get_device(sim.port, 115200), "24c02")
    sim.part("eeprom", **fault)
    with pytest.raises(error, match=message):
        eeprom.write(8, b"calibration")


@pytest.mark.parametrize("make, message", [
    (lambda dev: I2cEeprom(dev, size=2048, page=16, addr=0x52),
     "a 2048-byte EEPROM with 1-byte memory addresses answers at 8 device addresses, which cannot "
     "start at 0x52"),
    (lambda dev: I2cEeprom(dev, size=100, page=16), "an EEPROM of 100 bytes cannot have 16-byte pages"),
    (lambda dev: I2cEeprom.part(dev, "24c99"), "unknown EEPROM part '24c99'"),
    (lambda dev: I2cEeprom.part(dev, "24c02").write(250, b"1234567"),
     "write 0xfa..0x101 is outside the part (0x0..0x100, 256 bytes)"),
])
def test_eeprom_refuses_what_it_cannot_do(dev, make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make(dev)


def test_eeprom_that_does_not_answer(dev):
    with pytest.raises(PartError, match=r"I2C EEPROM at 0x51 on I2C 0 did not acknowledge reading "
                                        r"at 0x000000 \(bad response -9\)"):
        I2cEeprom(dev, addr=0x51).read(0, 4)


def test_eeprom_still_writing_from_before_is_waited_for(sim_factory):
    sim = sim_factory(eeprom="24c02")
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    eeprom = I2cEeprom.part(dev, "24c02")
    for operation in (lambda: eeprom.read(0, 4), lambda: eeprom.write(0, b"next")):
        dev.i2c_write(0x50, [0x10, 1, 2, 3], 0)     # a run cut short: its write cycle goes on
        operation()


def test_sim_eeprom_page_write_wraps_inside_its_page(sim_factory):
    sim = sim_factory(eeprom="24c02")
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    dev.i2c_write(0x50, [6, 1, 2, 3, 4], 0)         # from 6 in the page 0..7: 6, 7, then 0, 1
    with pytest.raises(RuntimeError, match="bad response -9"):
        dev.i2c_read(0x50, 1, 0)                      # no acknowledge during the write cycle
    sim.part("eeprom", clear_counts=True)
    assert sim.part_memory("eeprom", 0, 8) == bytes([3, 4, 255, 255, 255, 255, 1, 2])


def test_sim_flash_page_program_wraps_and_only_clears_bits(flash_sim, flash_dev):
    for program in ([0x02, 0, 0x01, 0xFE, 0x0F, 0xF0, 0x3C, 0xFF],
                    [0x02, 0, 0x01, 0x00, 0xF0]):        # over the 0x3C: only clears bits
        flash_dev.spi_transceive([0x06], 0)
        flash_dev.spi_transceive(program, 0)
        while flash_dev.spi_transceive([0x05, 0], 0)[1] & 1:
            pass
    assert flash_sim.part_memory("spi_flash", 0x100, 0x100)[:1] + \
        flash_sim.part_memory("spi_flash", 0x1FE, 2) == bytes([0x30, 0x0F, 0xF0])
    assert flash_sim.part("spi_flash")["program_counts"] == {0: 2}


def test_sim_flash_sfdp_describes_the_part(flash_dev):
    header = bytes(flash_dev.spi_transceive([0x5A, 0, 0, 0, 0] + [0] * 16, 0)[5:])
    assert header[:4] == b"SFDP"
    pointer = int.from_bytes(header[12:15], "little")
    table = bytes(flash_dev.spi_transceive([0x5A, 0, 0, pointer, 0] + [0] * 8, 0)[5:])
    assert struct.unpack("<II", table)[1] == (4 << 20) * 8 - 1


@pytest.mark.parametrize("args, says", [
    (["--spi-flash", "3M"], "a flash size is a power of two from 64K to 16M, not 3M"),
    (["--spi-flash", "32M"], "a flash size is a power of two from 64K to 16M, not 32M"),
    (["--spi-flash", "big"], "a flash size is bytes or K/M, e.g. 4M, not 'BIG'"),
    (["--eeprom", "24c99"], "expected one of 24c02, 24c04"),
    (["--eeprom", "24c02", "--replay", "x.jsonl"], "--eeprom cannot be used with --replay"),
    (["--spi-flash", "1M", "--count", "SPI=0"], "vorn-sim: --spi-flash needs SPI instance 0"),
])
def test_sim_refuses_parts_it_cannot_model(args, says):
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-m", "vorn_sim", *args], capture_output=True, text=True,
                       timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and says in r.stderr, r.stderr
