"""The trace pane: every exchange of the page's calls."""
import re

from conftest import shot
from pagehelp import by, connected, fill, tab, wait_text


def test_the_trace_shows_the_pages_calls(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "spi")
    fill(page, "spi-data", "9f 01 02")
    by(page, "spi-transceive").click()
    wait_text(page, "spi-result", "in: 9f 01 02")
    tab(page, "lin")
    by(page, "lin-send").click()
    wait_text(page, "lin-result", "sent")
    by(page, "trace-pane").click()
    trace = wait_text(page, "trace", r"LIN\[0\] write")
    assert re.search(r"SPI\[0\] transceive \[9f 01 02\] -> \[9f 01 02\] \(\d+\.\d+ ms\)", trace)
    # Polling stays out unless asked for.
    assert "GPIO" not in trace and "ADC" not in trace
    shot(page, "trace")
