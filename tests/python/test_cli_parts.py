"""`vorn spi flash ...` and `vorn i2c eeprom ...`, the installed command in a
subprocess, against vorn-sim's flash and EEPROM."""
import fcntl
import os
import pty
import random
import struct
import subprocess
import termios

import pytest

from test_cli import VORN, doc, failed

IMAGE = random.Random(7).randbytes(70000)


@pytest.fixture(scope="module")
def parts_sim():
    from vorn_sim.testing import SimProcess

    with SimProcess(spi_flash="1M", eeprom="24c256") as sim:
        yield sim


@pytest.fixture
def files(tmp_path):
    (tmp_path / "image.bin").write_bytes(IMAGE)
    (tmp_path / "other.bin").write_bytes(IMAGE[:1000] + b"\x00" + IMAGE[1001:2000])
    return tmp_path


def test_flash_write_read_verify_erase_as_json(parts_sim, files):
    port = ["--port", parts_sim.port]
    assert doc("spi", "flash", "id", *port)["part"] == {
        "name": "W25Q80", "jedec_id": "ef4014", "size": 1 << 20, "page_size": 256,
        "erase_sizes": [4096, 32768, 65536], "source": "sfdp"}
    parts_sim.part_memory("spi_flash", 0x1000, data=b"\x00" * 0x1000)
    written = doc("spi", "flash", "write", files / "image.bin", "--offset", "0x1234", *port)
    assert {k: written[k] for k in ("operation", "offset", "bytes", "sectors_erased", "verified")} == {
        "operation": "write", "offset": 0x1234, "bytes": len(IMAGE), "sectors_erased": 1, "verified": True}
    assert written["bytes_per_second"] > 0
    read = doc("spi", "flash", "read", files / "back.bin", "--offset", "0x1234", "--length",
               str(len(IMAGE)), *port)
    assert read["bytes"] == len(IMAGE) and (files / "back.bin").read_bytes() == IMAGE
    assert doc("spi", "flash", "verify", files / "image.bin", "--offset", "0x1234", *port)["verified"]
    line = failed("spi", "flash", "verify", files / "other.bin", "--offset", "0x1234", *port)
    assert line.startswith("vorn: %s: SPI flash on SPI 0: read-back differs at 0x00161c: expected 0x00"
                           % parts_sim.port), line
    erased = doc("spi", "flash", "erase", "--offset", "64K", "--length", "64K", *port)
    assert erased["erase_commands"] == 1
    assert parts_sim.part_memory("spi_flash", 0x10000, 0x10000) == b"\xff" * 0x10000


@pytest.mark.parametrize("size", [["--size", "24c256"], ["--size", "32K", "--page", "64"]])
def test_eeprom_write_read_verify_as_json(parts_sim, files, size):
    port = ["--port", parts_sim.port]
    data = IMAGE[:68]                   # from 4 bytes before a page to the end of the part
    (files / "cal.bin").write_bytes(data)
    written = doc("i2c", "eeprom", "write", files / "cal.bin", "--offset", "32700", *size, *port)
    assert {k: written[k] for k in ("addr", "size", "page", "bytes", "page_writes", "verified")} == {
        "addr": 0x50, "size": 32768, "page": 64, "bytes": 68, "page_writes": 2, "verified": True}
    read = doc("i2c", "eeprom", "read", files / "back.bin", "--offset", "32700", *size, *port)
    assert read["bytes"] == 68 and (files / "back.bin").read_bytes() == data
    assert doc("i2c", "eeprom", "verify", files / "back.bin", "--offset", "32700", *size, *port)["verified"]


def test_written_file_longer_than_the_part_takes_length(parts_sim, files):
    port = ["--port", parts_sim.port]
    line = failed("i2c", "eeprom", "write", files / "image.bin", "--size", "24c256", *port)
    assert line == ("vorn: %s: larger than the 32768 bytes from 0x0 to the end of the part "
                    "(--length takes the first bytes only)" % (files / "image.bin"))
    out = doc("i2c", "eeprom", "write", files / "image.bin", "--size", "24c256", "--length", "100",
              "--no-verify", *port)
    assert out["bytes"] == 100 and not out["verified"]


@pytest.mark.parametrize("args, message", [
    (["spi", "flash", "erase", "--offset", "0x1000", "--length", "0x800"],
     "sim: erase 0x1000..0x1800 does not lie on 4 KiB boundaries (0x1000..0x2000 would)"),
    (["spi", "flash", "read", "/nonexistent/dir/x.bin", "--length", "16"],
     "/nonexistent/dir/x.bin: No such file or directory"),
    (["spi", "flash", "read", "out.bin", "--offset", "2M"],
     "--offset 0x200000 is beyond the part's 1048576 bytes"),
    (["i2c", "eeprom", "read", "out.bin", "--size", "1000"],
     "no 24Cxx part has 1000 bytes: give its --page"),
    (["i2c", "eeprom", "read", "out.bin", "--size", "24c02", "--addr", "0x51"],
     "sim: I2C EEPROM at 0x51 on I2C 0 did not acknowledge reading at 0x000000 (bad response -9)"),
])
def test_refusals_and_failures_say_what_and_where(tmp_path, args, message):
    env = {"VORN_SIM_ARGS": "--spi-flash 1M --eeprom 24c02"}
    r = subprocess.run([VORN, "--sim", *args], capture_output=True, text=True, cwd=tmp_path,
                       env=dict(os.environ, **env), timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.strip() == "vorn: " + message
    assert not (tmp_path / "out.bin").exists() and os.listdir(tmp_path) == []


def test_no_flash_on_the_bus(sim):
    line = failed("spi", "flash", "id", "--port", sim.port)
    assert line == "vorn: %s: SPI flash on SPI 0: no part answers (its JEDEC ID reads 00 00 00)" % sim.port


def test_sim_args_put_the_parts_on_the_virtual_bridge(tmp_path):
    env = {"VORN_SIM_ARGS": "--spi-flash 2M --eeprom 24c16"}
    assert doc("--sim", "spi", "flash", "id", env=env)["part"]["size"] == 2 << 20
    read = doc("--sim", "i2c", "eeprom", "read", tmp_path / "e.bin", "--size", "24c16", env=env)
    assert read["bytes"] == 2048 and (tmp_path / "e.bin").read_bytes() == b"\xff" * 2048


def test_progress_bar_on_a_terminal_for_a_long_write(parts_sim, files):
    big = random.Random(8).randbytes(400 * 1024)
    (files / "big.bin").write_bytes(big)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen([VORN, "spi", "flash", "write", files / "big.bin", "--port", parts_sim.port],
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    out, _ = proc.communicate(timeout=120)
    os.close(master)
    assert proc.returncode == 0
    assert b"wrote 409600 bytes at 0x0" in out
    assert b"%|" in seen and b"write" in seen, seen[-300:]
