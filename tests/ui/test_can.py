"""The CAN tab: the trace of received frames, sending once and periodically."""
import time

import pytest

from conftest import shot
from pagehelp import by, choose, connected, fill, refused, tab, wait_text
from vorn_cli.ui.session import CAN_KEEP


@pytest.fixture
def sim_1khz():
    from vorn_sim.testing import SimProcess
    with SimProcess(can_traffic=0.001) as s:
        yield s


def test_can_trace_counts_every_frame_and_a_sent_frame_loops_back(serve, open_page, sim_1khz):
    sim = sim_1khz
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    wait_text(page, "can-count", r"frames received: [1-9]\d{3,}")
    # LOOPBACK takes no frames from the bus: the traffic stops arriving.
    choose(page, "can-mode", "LOOPBACK")
    by(page, "can-set-mode").click()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        state = sim.state()["can"]
        if state[0]["mode"] == 1 and all(c["pending"] == 0 for c in state):
            break
        time.sleep(0.1)
    page.wait_for_timeout(500)
    handed_out = sum(c["received"] - c["pending"] for c in sim.state()["can"])
    shown = wait_text(page, "can-count", r"frames received: \d+")
    assert shown == "frames received: %d" % handed_out
    # Quasar's virtual scroll pads the table with rows of its own.
    rows = by(page, "can-table").locator("tbody tr:not(.q-virtual-scroll__padding)")
    assert 0 < rows.count() <= 100
    fill(page, "can-id", "7a5")
    fill(page, "can-data", "de ad be ef")
    by(page, "can-send").click()
    wait_text(page, "can-count", "frames received: %d" % (handed_out + 1))
    looped = rows.filter(has_text="7A5")
    looped.first.wait_for()
    assert "de ad be ef" in looped.first.inner_text()
    wait_text(page, "can-state", r"^CAN 0: error active, .*\nCAN 1: error active, ")
    with page.expect_download() as download:
        by(page, "can-save").click()
    with open(download.value.path()) as f:
        log = f.read()
    # The log holds the frames kept: the newest CAN_KEEP.
    assert "7A5             Rx   d 4 DE AD BE EF" in log
    assert log.count(" Rx ") == min(handed_out + 1, CAN_KEEP)
    shot(page, "can")


def test_can_periodic_send_every_frame_looped_back(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    choose(page, "can-mode", "LOOPBACK")
    by(page, "can-set-mode").click()
    fill(page, "can-period", "20")
    by(page, "can-periodic-start").click()
    wait_text(page, "can-periodic", r"sending: ([5-9]|\d\d+) sent")
    by(page, "can-periodic-stop").click()
    sent = int(wait_text(page, "can-periodic", r"stopped: \d+ sent").split()[1])
    wait_text(page, "can-count", "frames received: %d$" % sent)


def test_a_frame_no_controller_sends_is_refused_in_the_pages_words(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    fill(page, "can-data", "01 02 03 04 05 06 07 08 09")
    by(page, "can-send").click()
    error = wait_text(page, "can-error", "at most 8 bytes")
    assert error == "a classic CAN frame carries at most 8 bytes: tick FD"
    refused(page, "can-id", "0b1", "hex (0b1 would be 0xb1)")
    # Nothing was sent: no CAN write (kind 1, fn 4) reached the bridge.
    assert not [f for f in sim.requests() if f[:2] == b"\x01\x00" and f[4:6] == b"\x04\x00"]
