"""The CAN tab: the trace and the per-id view, databases, the transmit list,
the log, and what the page says of a bus it cannot use."""
import os
import re
import time

import pytest

from conftest import ROOT, shot
from pagehelp import by, choose, connected, fill, refused, tab, wait_text
from vorn_cli.ui.canbus import HISTORY
from vorn_sim.testing import SimProcess

BENCH_DBC = os.path.join(ROOT, "examples", "bench.dbc")


@pytest.fixture
def sim_1khz():
    with SimProcess(can_traffic=0.001) as s:
        yield s


@pytest.fixture
def dbc_alone():
    """The example database's messages on CAN 0's bus alone."""
    with SimProcess(can_dbc=[BENCH_DBC]) as s:
        yield s


@pytest.fixture
def dbc_sim():
    """The example database's messages on a bus that CAN 0 and CAN 1 share."""
    with SimProcess(can_dbc=[BENCH_DBC], can_wired=True) as s:
        yield s


def field_of(page, name):
    """A select with what it shows (the attribute sits on its input)."""
    return page.locator('.q-field:has([data-test="{0}"]), .q-field[data-test="{0}"]'.format(name))


def rows_of(page, name="can-table"):
    # Quasar's virtual scroll pads a table with rows of its own.
    return by(page, name).locator("tbody tr:not(.q-virtual-scroll__padding)")


MODES = ("NORMAL", "LOOPBACK", "LISTENONLY")


def cells(rows):
    """Each row's cells' texts. (A row's inner_text parts its cells with tabs
    only while it is laid out, which a row being redrawn is not.)"""
    return rows.evaluate_all(
        "rows => rows.map(r => Array.from(r.cells, c => c.textContent.trim()))")


def until(page, condition, timeout=15.0, name="until", says=lambda: ""):
    """What condition() returns once it is true; fails with says() and a
    screenshot (build/ui-shots/failed-NAME.png) when it never is."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            shot(page, "failed-" + name)
            raise AssertionError("%s: never came true %s" % (name, says()))
        page.wait_for_timeout(100)


def shown_rows(page, name):
    return lambda: "(rows: %s)" % cells(rows_of(page, name))[:5]


def wait_row(page, name, match, timeout=40.0):
    """The cells of the first row of table `name` that match(cells) takes."""
    return until(page, lambda: next((row for row in cells(rows_of(page, name)) if match(row)),
                                    None), timeout, name, shown_rows(page, name))


def wait_rows(page, name, match, timeout=40.0):
    """The cells of every row of table `name`, once there are some and
    match(cells) takes each."""
    def matching():
        rows = cells(rows_of(page, name))
        return rows if rows and all(match(row) for row in rows) else None
    return until(page, matching, timeout, name, shown_rows(page, name))


def emptied(page, name, timeout=15.0):
    """Waits until a table shows no row."""
    until(page, lambda: rows_of(page, name).count() == 0, timeout, name, shown_rows(page, name))


def set_mode(page, sim, mode, ctl=0):
    """Sets a controller's mode from the page; returns once the bridge has it."""
    choose(page, "can-ctl", "CAN %d" % ctl)
    choose(page, "can-mode", mode)
    by(page, "can-set-mode").click()
    deadline = time.monotonic() + 15
    while sim.state()["can"][ctl]["mode"] != MODES.index(mode):
        assert time.monotonic() < deadline, "the bridge never took %s" % mode
        time.sleep(0.05)


def wait_quiet(sim, page, controllers=(0,)):
    """Until the bridge holds no frame and the page counted every one it handed out."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        state = sim.state()["can"]
        if all(state[i]["pending"] == 0 for i in controllers):
            break
        time.sleep(0.1)
    handed_out = sum(c["received"] - c["pending"] for c in sim.state()["can"])
    return wait_text(page, "can-count", r"frames received: %d," % handed_out)


def counts(page):
    text = wait_text(page, "can-count", r"frames received: \d+, sent: \d+")
    return tuple(int(n) for n in re.findall(r"\d+", text))


def test_can_trace_counts_every_frame_and_a_sent_frame_shows_twice(serve, open_page, sim_1khz):
    sim = sim_1khz
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    wait_text(page, "can-count", r"frames received: [1-9]\d{3,}")
    # 1,000 classic 8-byte frames a second on a 500 kbit/s bus.
    wait_text(page, "can-state", r"^CAN 0: error active, .* bus load 2[5-9]\.\d %")
    shot(page, "can")
    # Twice the bit rate, half the load.
    fill(page, "can-rate", "1000000")
    by(page, "can-set-rates").click()
    wait_text(page, "can-state", r"^CAN 0: .* bus load 1[2-4]\.\d % \(1000 and 2000 kbit/s\)")
    # LOOPBACK takes no frames from the bus: the traffic stops arriving.
    set_mode(page, sim, "LOOPBACK")
    wait_quiet(sim, page)
    handed_out = counts(page)[0]
    rows = rows_of(page)
    assert 0 < rows.count() <= 200
    fill(page, "can-id", "7a5")
    fill(page, "can-data", "de ad be ef")
    by(page, "can-send").click()
    # Sent (Tx) and looped back (Rx).
    wait_text(page, "can-count", "frames received: %d, sent: 1$" % (handed_out + 1))
    looped = rows.filter(has_text="7A5")
    looped.nth(1).wait_for()
    assert sorted(c[3] for c in cells(looped)) == ["Rx", "Tx"]
    assert all(c[-1] == "de ad be ef" for c in cells(looped))
    wait_text(page, "can-state", r"^CAN 0: error active, .*\nCAN 1: error active, ")
    with page.expect_download() as download:
        by(page, "can-save").click()
    with open(download.value.path()) as f:
        log = f.read()
    # The file holds the frames kept: the newest HISTORY.
    assert re.search(r"7A5 +Tx +d 4 DE AD BE EF", log) and re.search(r"7A5 +Rx +d 4 DE AD BE EF",
                                                                     log)
    assert log.count(" Rx ") == min(handed_out + 1, HISTORY - 1)


def test_the_trace_scrolls_back_through_its_history_and_pauses(serve, open_page, sim_1khz):
    _, page = connected(serve, open_page, sim_1khz)
    tab(page, "can")
    wait_text(page, "can-count", r"frames received: [1-9]\d{3,}")
    first_row = rows_of(page).first
    by(page, "can-older").click()
    # Paused a page back: the rows stay as they are while frames keep coming.
    back = int(wait_text(page, "can-where", r"from frame \d+").split()[2])
    shown = cells(first_row)
    before = counts(page)[0]
    wait_text(page, "can-count", r"frames received: (?!%d,)" % before)
    assert cells(first_row) == shown
    # A page further back, and forth again.
    by(page, "can-older").click()
    wait_text(page, "can-where", r"from frame %d back" % (back - 200))
    until(page, lambda: cells(first_row) != shown)
    by(page, "can-newer").click()
    wait_text(page, "can-where", r"from frame %d back" % back)
    until(page, lambda: cells(first_row) == shown)
    by(page, "can-newest").click()
    until(page, lambda: cells(first_row) != shown)
    wait_text(page, "can-where", r"^newest")


@pytest.mark.parametrize("text, reason", [
    ("456", "expected ID:MASK in hex"),
    ("zz", "expected ID:MASK in hex"),
    ("~456:7FF", "expected ID:MASK in hex"),
])
def test_a_filter_the_page_cannot_read_is_refused_and_shows_nothing(serve, open_page, sim_1khz,
                                                                     text, reason):
    _, page = connected(serve, open_page, sim_1khz)
    tab(page, "can")
    rows_of(page).first.wait_for()
    refused(page, "can-filter", text, reason)
    wait_text(page, "can-filter-refused", "filter not used: .*" + re.escape(reason))
    emptied(page, "can-table")
    emptied(page, "can-ids")
    # ...and stays empty while the traffic goes on.
    page.wait_for_timeout(1000)
    assert rows_of(page).count() == 0 and rows_of(page, "can-ids").count() == 0
    # A filter that reads: only its frames (the traffic's id is 0x123).
    fill(page, "can-filter", "123:7FF")
    wait_rows(page, "can-table", lambda c: c[4] == "123")
    fill(page, "can-filter", "7FF:7FF")
    emptied(page, "can-table")


def test_a_database_names_the_frames_and_a_row_shows_its_signals(serve, open_page, dbc_sim):
    import cantools

    db = cantools.database.load_file(BENCH_DBC)
    _, page = connected(serve, open_page, dbc_sim, "--dbc", BENCH_DBC)
    tab(page, "can")
    wait_text(page, "can-dbc-files", r"bench\.dbc \(3 messages\)")
    row = rows_of(page).filter(has_text="EngineData").first
    row.wait_for()
    by(page, "can-pause").click()
    page.wait_for_timeout(600)
    row.locator('[data-test="can-row-expand"]').click()
    lines = by(page, "can-row-signals").first.inner_text().splitlines()
    data = bytes.fromhex(cells(row)[0][-1].replace(" ", ""))
    expected = db.get_message_by_name("EngineData").decode(data, decode_choices=True)
    shown = {}
    for line in lines:
        name, value = line.split(" = ")
        shown[name] = value.split(" ")[0]
    assert set(shown) == set(expected)
    for name, value in expected.items():
        if hasattr(value, "name"):
            assert shown[name] == value.name
        else:
            assert float(shown[name]) == pytest.approx(value), name
    shot(page, "can-dbc")


def test_the_per_id_view_measures_the_databases_cycle_times(serve, open_page, dbc_sim):
    import cantools

    db = cantools.database.load_file(BENCH_DBC)
    _, page = connected(serve, open_page, dbc_sim, "--dbc", BENCH_DBC)
    tab(page, "can")

    def row_of(message):
        return wait_row(page, "can-ids", lambda c: c[1] == "Rx" and c[3] == message.name)

    # A full window (50 intervals) of each message past what the bridge held
    # when the page began reading (its FIFO, 64 frames), which came at once.
    until(page, lambda: all(int(row_of(m)[4]) > 51 + 64 for m in db.messages), timeout=90)
    for message in db.messages:
        cycle = message.cycle_time or 100
        row = row_of(message)
        assert row[0] == "0"
        mean = float(row[6].split()[0])
        assert abs(mean - cycle) <= 0.05 * cycle, (message.name, row)
    shot(page, "can-ids")


@pytest.fixture
def wired_sim():
    """CAN 0 and CAN 1 on one quiet bus."""
    with SimProcess(can_wired=True) as s:
        yield s


def test_two_transmit_entries_run_at_their_periods_on_the_wired_controller(serve, open_page,
                                                                             wired_sim):
    import cantools

    sim = wired_sim
    _, page = connected(serve, open_page, sim, "--dbc", BENCH_DBC)
    tab(page, "can")
    fill(page, "can-id", "321")
    fill(page, "can-data", "00 11 22 33")
    fill(page, "can-period", "20")
    fill(page, "can-counter", "0")
    by(page, "can-add").click()
    choose(page, "can-message", "BrakeStatus")
    fill(page, "can-signal-values", "BrakePressure=12.5 BrakePedal=Pressed")
    fill(page, "can-period", "50")
    fill(page, "can-counter", "AliveCounter")
    by(page, "can-add").click()
    by(page, "can-tx-start-tx1").click()
    by(page, "can-tx-start-tx2").click()
    wait_text(page, "can-tx-tx2", r"sending: (6\d|[7-9]\d|\d\d\d+) sent", timeout=60)
    shot(page, "can-transmit")
    by(page, "can-tx-stop-tx1").click()
    by(page, "can-tx-stop-tx2").click()
    n1 = int(wait_text(page, "can-tx-tx1", r"stopped: \d+ sent").split()[1])
    n2 = int(wait_text(page, "can-tx-tx2", r"stopped: \d+ sent").split()[1])
    # Every frame reached CAN 1, at the entry's period.
    for ident, n, period in (("321", n1, 20.0), ("120", n2, 50.0)):
        row = wait_row(page, "can-ids", lambda c: c[:3] == ["1", "Rx", ident] and c[4] == str(n))
        assert abs(float(row[6].split()[0]) - period) <= 0.05 * period, row
    # Each with its counter: a byte, and the message's alive counter.
    db = cantools.database.load_file(BENCH_DBC)
    by(page, "can-pause").click()
    for ident, count in (("321", lambda d: d[0]),
                         ("120", lambda d: db.decode_message(0x120, d)["AliveCounter"])):
        fill(page, "can-filter", "%s:7FF" % ident)
        received = [bytes.fromhex(c[-1].replace(" ", "")) for c in wait_rows(
            page, "can-table", lambda c, ident=ident: c[4] == ident) if c[3] == "Rx"]
        got = [count(d) for d in reversed(received)]
        step = 256 if ident == "321" else 16
        assert len(got) > 20 and got == [(got[0] + i) % step for i in range(len(got))], got


@pytest.mark.parametrize("suffix", ["asc", "blf", "log", "csv"])
def test_the_log_holds_every_frame_sent_and_received_while_it_ran(serve, open_page, dbc_sim,
                                                                  tmp_path, suffix):
    import can

    sim = dbc_sim
    _, page = connected(serve, open_page, sim, "--dbc", BENCH_DBC, "--log-dir", str(tmp_path))
    tab(page, "can")
    for ctl in (0, 1):
        set_mode(page, sim, "LOOPBACK", ctl)
    page.wait_for_timeout(500)
    wait_quiet(sim, page, (0, 1))
    before = counts(page)
    fill(page, "can-log-name", "bench." + suffix)
    by(page, "can-log-start").click()
    wait_text(page, "can-log", "logging to .*bench.%s: 0 frames" % suffix)
    # The database's traffic on CAN 1, and CAN 0 sending to itself.
    set_mode(page, sim, "NORMAL", 1)
    choose(page, "can-ctl", "CAN 0")
    fill(page, "can-period", "10")
    by(page, "can-add").click()
    by(page, "can-tx-start-tx1").click()
    wait_text(page, "can-tx-tx1", r"sending: [1-9]\d\d sent", timeout=60)
    by(page, "can-tx-stop-tx1").click()
    wait_text(page, "can-tx-tx1", r"stopped: \d+ sent")
    set_mode(page, sim, "LOOPBACK", 1)
    page.wait_for_timeout(500)
    wait_quiet(sim, page, (0, 1))
    after = counts(page)
    by(page, "can-log-stop").click()
    total = (after[0] - before[0]) + (after[1] - before[1])
    wait_text(page, "can-log", r"logged to .*: %d frames, [\d,]+ bytes" % total)
    frames = list(can.LogReader(str(tmp_path / ("bench." + suffix))))
    assert len(frames) == total
    with page.expect_download() as download:
        by(page, "can-log-download").click()
    with open(download.value.path(), "rb") as got, open(tmp_path / ("bench." + suffix), "rb") as f:
        assert got.read() == f.read()
    if suffix != "csv":                  # python-can's CSV keeps no direction
        assert sum(1 for m in frames if not m.is_rx) == after[1] - before[1]
    assert {m.arbitration_id for m in frames} >= {0x100, 0x120, 0x123}


@pytest.mark.parametrize("name, says", [
    ("../escape.asc", "without folders"),
    ("log.txt", ".asc, .blf, .log or .csv"),
])
def test_a_log_name_that_is_not_a_file_in_the_log_folder_is_refused(serve, open_page, sim,
                                                                     tmp_path, name, says):
    _, page = connected(serve, open_page, sim, "--log-dir", str(tmp_path))
    tab(page, "can")
    fill(page, "can-log-name", name)
    by(page, "can-log-start").click()
    wait_text(page, "can-error", re.escape(says))
    wait_text(page, "can-log", "not logging")
    assert os.listdir(tmp_path) == [] and not os.path.exists(tmp_path.parent / "escape.asc")


def test_a_frame_nobody_acknowledges_is_said_in_words(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    set_mode(page, sim, "NORMAL")
    fill(page, "can-id", "7a5")
    by(page, "can-send").click()
    # Shown as sent, and why nothing answers.
    rows_of(page).filter(has_text="7A5").filter(has_text="Tx").first.wait_for()
    wait_text(page, "can-hint", "CAN 0: the frames it sends are not acknowledged .*LOOPBACK")
    set_mode(page, sim, "LOOPBACK")
    page.wait_for_timeout(600)
    assert not by(page, "can-hint").is_visible()


def test_the_mode_list_shows_the_mode_set_after_a_reload_and_in_another_tab(serve, open_page,
                                                                              sim):
    server, page = connected(serve, open_page, sim)
    tab(page, "can")
    set_mode(page, sim, "LOOPBACK")
    page.reload()
    tab(page, "can")
    wait_text(page, "can-mode", "LOOPBACK", locator=field_of(page, "can-mode"))
    other = open_page(server.url)
    tab(other, "can")
    wait_text(other, "can-mode", "LOOPBACK", locator=field_of(other, "can-mode"))
    # CAN 1's mode was never set here: the list says none.
    choose(other, "can-ctl", "CAN 1")
    wait_text(other, "can-mode", r"^(?!.*(NORMAL|LOOPBACK|LISTENONLY))",
              locator=field_of(other, "can-mode"))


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


def test_a_database_loaded_from_the_page_names_frames_and_a_bad_one_is_refused(
        serve, open_page, dbc_sim, tmp_path):
    _, page = connected(serve, open_page, dbc_sim)
    tab(page, "can")
    wait_text(page, "can-dbc-files", "no CAN database loaded")
    bad = tmp_path / "broken.dbc"
    bad.write_text('VERSION ""\n\nBO_ 256 EngineData: 8 ECU\n SG_ Speed : 0|16@1+ (0.25,0 "rpm"\n')
    upload = page.locator('[data-test="can-dbc-upload"] input[type=file]')
    upload.set_input_files(str(bad))
    # The file is named as the user knows it, with what is wrong and where.
    error = wait_text(page, "can-error", "broken.dbc: not a CAN database")
    assert "line 4" in error and str(tmp_path) not in error
    upload.set_input_files(BENCH_DBC)
    wait_text(page, "can-dbc-files", r"bench\.dbc \(3 messages\)")
    rows_of(page).filter(has_text="BrakeStatus").first.wait_for()


def test_the_signal_plot_draws_the_chosen_signals_and_saves_its_window(serve, open_page,
                                                                       dbc_alone):
    import csv

    _, page = connected(serve, open_page, dbc_alone, "--dbc", BENCH_DBC)
    tab(page, "can")
    # A multiple choice list stays open while its options are picked.
    by(page, "can-signals").click()
    for name in ("EngineData.EngineSpeed", "BrakeStatus.AliveCounter"):
        page.get_by_role("option", name=name, exact=True).click()
    page.keyboard.press("Escape")
    page.wait_for_timeout(3000)
    with page.expect_download() as download:
        by(page, "can-signals-csv").click()
    with open(download.value.path()) as f:
        rows = list(csv.DictReader(f))
    by_signal = {}
    for row in rows:
        by_signal.setdefault(row["signal"], []).append(float(row["value"]))
    assert set(by_signal) == {"EngineData.EngineSpeed", "BrakeStatus.AliveCounter"}
    # The alive counter counts 0-15, a step per frame.
    alive = by_signal["BrakeStatus.AliveCounter"]
    assert len(alive) > 20 and all((b - a) % 16 == 1 for a, b in zip(alive, alive[1:]))
    assert all(0 <= v <= 8000 for v in by_signal["EngineData.EngineSpeed"])
    shot(page, "can-signals")


def test_a_bridge_gone_while_sending_and_logging_stops_the_entry_and_keeps_the_log(
        serve, open_page, tmp_path):
    import can

    sim = SimProcess()
    try:
        _, page = connected(serve, open_page, sim, "--log-dir", str(tmp_path))
        tab(page, "can")
        set_mode(page, sim, "LOOPBACK")
        fill(page, "can-log-name", "gone.blf")
        by(page, "can-log-start").click()
        fill(page, "can-period", "10")
        by(page, "can-add").click()
        by(page, "can-tx-start-tx1").click()
        wait_text(page, "can-tx-tx1", r"sending: [2-9]\d sent")
    finally:
        sim.stop()
    # The entry stops with the reason; the page goes on.
    wait_text(page, "can-tx-tx1", r"stopped: \d+ sent")
    wait_text(page, "can-error", r"\S")
    by(page, "can-log-stop").click()
    logged = int(wait_text(page, "can-log", r"logged to .*gone\.blf: \d+ frames").split(
        ": ")[1].split()[0])
    frames = list(can.LogReader(str(tmp_path / "gone.blf")))
    assert len(frames) == logged and logged >= 40
    shot(page, "can-gone")


def test_a_bus_of_many_identifiers_shows_the_first_rows_and_says_so(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    # In steps the bridge's receive FIFO (64 frames) holds.
    for first in range(0x100, 0x100 + 400, 50):
        for ident in range(first, first + 50):
            sim.can_inject(0, ident, b"\x01")
        wait_text(page, "can-count", "frames received: %d," % (first + 50 - 0x100))
    wait_text(page, "can-ids-more", "the first 300 rows of 400")
    assert rows_of(page, "can-ids").count() == 300
    fill(page, "can-filter", "180:780")
    wait_text(page, "can-ids-more", "^$")
    assert rows_of(page, "can-ids").count() == 128
