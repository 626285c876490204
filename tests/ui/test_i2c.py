"""The I2C tab: scan, write and read, refusals in the command's words."""
from conftest import shot
from pagehelp import by, choose, connected, fill, refused, tab, wait_text


def test_i2c_scan_finds_the_eeprom_and_reads_it(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "i2c")
    by(page, "i2c-scan").click()
    assert wait_text(page, "i2c-found", "found") == "found: 0x50"
    fill(page, "i2c-data", "10 de ad be ef")
    by(page, "i2c-write").click()
    wait_text(page, "i2c-result", "wrote 5 bytes")
    fill(page, "i2c-data", "10")
    fill(page, "i2c-len", "4")
    by(page, "i2c-transceive").click()
    wait_text(page, "i2c-result", "^de ad be ef$")
    shot(page, "i2c")


def test_a_target_that_does_not_answer_reads_as_the_command_says_it(serve, open_page, sim):
    # The command: "bad response -9: the virtual bridge's status -9: no I2C
    # target acknowledged that address"; vorn_bridge.explain words both.
    _, page = connected(serve, open_page, sim)
    tab(page, "i2c")
    fill(page, "i2c-addr", "0x51")
    by(page, "i2c-read").click()
    error = wait_text(page, "i2c-error", "bad response -9")
    assert "if this pseudo-terminal is vorn-sim's, its status -9: no I2C target acknowledged " \
           "that address" in error
    assert "--" not in error and "`vorn" not in error
    refused(page, "i2c-addr", "0x80", "expected a 7-bit address 0x0-0x7f")


def test_a_silent_i2c_leaves_the_other_panels_working(serve, open_page, sim):
    sim.set(gpio_wires=[[0, 1]])
    _, page = connected(serve, open_page, sim)
    sim.fault("drop", periph_id=2, count=0)
    tab(page, "i2c")
    by(page, "i2c-read").click()
    wait_text(page, "i2c-working", "working")
    error = wait_text(page, "i2c-error", "UART timeout")
    assert "Traceback" not in error and "check cable, power and the baud rate" in error
    shot(page, "fault")
    tab(page, "gpio")
    choose(page, "gpio-dir-0", "OUTPUT")
    by(page, "gpio-out-0").click()
    wait_text(page, "gpio-level-1", "HIGH")
    assert by(page, "gpio-error").inner_text() == ""
    by(page, "trace-pane").click()
    wait_text(page, "trace", r"I2C\[0\] read \[50 00 04 00\] -> error: UART timeout")
