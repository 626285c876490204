"""The flash section of the SPI tab and the EEPROM section of the I2C tab,
against vorn-sim's parts."""
import random

import pytest

from conftest import shot
from pagehelp import by, choose, connected, fill, tab, wait_text


@pytest.fixture
def parts_sim():
    from vorn_sim.testing import SimProcess

    with SimProcess(spi_flash="4M", eeprom="24c256") as s:
        yield s


def upload(page, name, path):
    page.locator('[data-test="%s"] input[type=file]' % name).set_input_files(str(path))


def test_flash_section_writes_a_file_with_progress_verifies_and_reads_it(serve, open_page, parts_sim,
                                                                          tmp_path):
    _, page = connected(serve, open_page, parts_sim)
    tab(page, "spi")
    by(page, "flash-identify").click()
    wait_text(page, "flash-result", r"^W25Q32, JEDEC ID ef4016, 4096 KiB, erases of 4 KiB, 32 KiB, 64 KiB")
    image = tmp_path / "image.bin"
    image.write_bytes(random.Random(3).randbytes(600 * 1024))
    fill(page, "flash-offset", "0x1234")
    upload(page, "flash-write", image)
    # The page stays live while the worker writes: its progress and the
    # exchange count move on.
    first = wait_text(page, "flash-stage", r"^(write|erase|read) \d+ of \d+ bytes$")
    count = int(by(page, "exchanges").inner_text().split()[0])
    wait_text(page, "exchanges", r"^\d+ exchanges$")
    page.wait_for_timeout(1000)
    assert int(by(page, "exchanges").inner_text().split()[0]) > count, first
    shot(page, "spi-flash")
    wait_text(page, "flash-result", r"^wrote image.bin \(614400 bytes\) at 0x1234: 0 sectors erased, "
                                    r"verified in [0-9.]+ s", timeout=120)
    assert parts_sim.part_memory("spi_flash", 0x1234, 614400) == image.read_bytes()
    upload(page, "flash-verify-file", image)
    wait_text(page, "flash-result", r"^image.bin matches 0x1234..0x97234")
    fill(page, "flash-length", "100")
    with page.expect_download() as download:
        by(page, "flash-read").click()
    with open(download.value.path(), "rb") as f:
        assert f.read() == image.read_bytes()[:100]
    parts_sim.part("spi_flash", corrupt=0x2000)
    upload(page, "flash-verify-file", image)
    wait_text(page, "flash-result", r"^SPI flash on SPI 0: read-back differs at 0x002000")


def test_eeprom_section_writes_across_pages_and_verifies(serve, open_page, parts_sim, tmp_path):
    _, page = connected(serve, open_page, parts_sim)
    tab(page, "i2c")
    choose(page, "eeprom-part", "24c256")
    by(page, "eeprom-identify").click()
    wait_text(page, "eeprom-result", r"^0x50 acknowledges: 24c256, 32768 bytes, 64-byte pages$")
    data = tmp_path / "cal.bin"
    data.write_bytes(bytes(range(200)))
    fill(page, "eeprom-offset", "32500")
    upload(page, "eeprom-write", data)
    wait_text(page, "eeprom-result", r"^wrote cal.bin \(200 bytes\) at 0x7ef4, verified")
    assert parts_sim.part_memory("eeprom", 32500, 200) == data.read_bytes()
    assert parts_sim.part("eeprom")["write_counts"] == {507: 1, 508: 1, 509: 1, 510: 1}
    upload(page, "eeprom-verify-file", data)
    wait_text(page, "eeprom-result", r"^cal.bin matches 0x7ef4..0x7fbc")
    shot(page, "i2c-eeprom")
