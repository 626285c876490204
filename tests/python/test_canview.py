"""What the CAN panel keeps of the frames: a frame's bits on the wire, the
per-id rows, the bus load, signal values for a plot and the continuous log,
read back with python-can's own readers."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from vorn_bridge.canframes import frame_bits
from vorn_cli.ui import canview
from vorn_cli.ui.canview import BusLoad, CanLog, Counter, IdTable, SignalSeries

can = pytest.importorskip("can")

T0 = 1_750_000_000.0


def frame(t=T0, idx=0, ident=0x123, data=b"\x01\x02", ext=False, fd=False, brs=False,
          rtr=False, length=None, tx=False):
    """A frame as the worker hands it to the page."""
    return (t, idx, ident, ext, fd, brs, rtr, len(data) if length is None else length,
            bytes(data), tx)


# Worked out by hand from the frame layouts: classic g + 8n + 13 + (g + 8n - 1)//4
# with g = 34 (standard) or 54 (extended); CAN FD (standard) arbitration 17
# bits + 4 stuff + 12 at the end nominal; ESI, DLC, data, their stuff bits,
# stuff count, CRC, its fixed stuff bits and delimiter at the data rate.
@pytest.mark.parametrize("ext, fd, brs, rtr, length, bits", [
    (False, False, False, False, 0, (55, 0)),
    (False, False, False, False, 8, (135, 0)),
    (True, False, False, False, 0, (80, 0)),
    (True, False, False, False, 8, (160, 0)),
    (False, False, False, True, 8, (55, 0)),     # a remote frame carries no data
    (True, False, False, True, 4, (80, 0)),
    # 17 + 4 + 12 | 5 + 96 + (117//4 - 4) + 4 + 17 + 6 + 1
    (False, True, True, False, 12, (33, 154)),
    (False, True, False, False, 12, (187, 0)),
    # 17 + 4 + 12 | 5 + 512 + (533//4 - 4) + 4 + 21 + 7 + 1
    (False, True, True, False, 64, (33, 679)),
    (False, True, False, False, 64, (712, 0)),
    # 36 + 35//4 + 12 | 5 + 512 + (552//4 - 8) + 4 + 21 + 7 + 1
    (True, True, True, False, 64, (56, 680)),
    (False, True, True, False, 0, (33, 34)),
])
def test_frame_bits(ext, fd, brs, rtr, length, bits):
    assert frame_bits(ext, fd, brs, rtr, length) == bits


# ---- IdTable


@pytest.mark.parametrize("first, second, changed", [
    (None, b"\x01\x02\x03", [False, False, False]),      # a first frame marks nothing
    (b"\x01\x02\x03", b"\x01\x02\x03", [False, False, False]),
    (b"\x01\x02\x03", b"\x01\xff\x03", [False, True, False]),
    (b"\x01\x02\x03", b"\x01\x02", [True, True]),         # the length changed
    (b"\x01\x02", b"\x01\x02\x03", [True, True, True]),
    (b"", b"", []),
])
def test_changed_bytes(first, second, changed):
    table = IdTable()
    if first is not None:
        table.add([frame(data=first)])
    table.add([frame(T0 + 0.01, data=second)])
    (row,) = table.rows(now=T0 + 0.01)
    assert row["bytes"] == ["%02x" % b for b in second]
    assert row["changed"] == changed


def test_changed_bytes_compare_with_the_previous_frame_of_the_same_key():
    table = IdTable()
    table.add([frame(data=b"\x00\x00"), frame(data=b"\x00\x01", tx=True),
               frame(data=b"\x00\x00", ident=0x124), frame(data=b"\x05\x00")])
    rows = {r["key"]: r["changed"] for r in table.rows(now=T0)}
    assert rows == {"0:123:s:rx": [True, False], "0:123:s:tx": [False, False],
                    "0:124:s:rx": [False, False]}


def test_rows_name_and_sort_their_keys():
    table = IdTable()
    table.add([frame(idx=1, ident=0x10), frame(ident=0x1ABCDEF, ext=True, tx=True),
               frame(ident=0x7FF, tx=True), frame(ident=0x7FF), frame(ident=0x5, rtr=True,
                                                                       data=b"", length=4)])
    names = {(0x7FF, False): "Engine"}
    rows = table.rows(now=T0, name_of=lambda i, e: names.get((i, e)))
    assert [(r["key"], r["ctl"], r["dir"], r["id"], r["name"]) for r in rows] == [
        ("0:5:s:rx", 0, "Rx", "005", ""),
        ("0:7FF:s:rx", 0, "Rx", "7FF", "Engine"),
        ("0:7FF:s:tx", 0, "Tx", "7FF", "Engine"),
        ("0:1ABCDEF:x:tx", 0, "Tx", "01ABCDEF", ""),
        ("1:10:s:rx", 1, "Rx", "010", ""),
    ]
    remote = rows[0]
    assert (remote["len"], remote["bytes"], remote["count"]) == (4, [], 1)
    assert (remote["cycle"], remote["cycle_min"], remote["cycle_max"]) == ("", "", "")
    # A filter's identifiers, then the first of them.
    picked = table.rows(now=T0, accept=lambda ident: ident == 0x7FF)
    assert [r["key"] for r in picked] == ["0:7FF:s:rx", "0:7FF:s:tx"]
    assert [r["key"] for r in table.rows(now=T0, limit=2)] == ["0:5:s:rx", "0:7FF:s:rx"]


def test_cycle_mean_min_max_over_the_last_intervals():
    table = IdTable()
    gaps = [0.010, 0.012, 0.008, 0.010]
    t = T0
    table.add([frame(t)])
    for g in gaps:
        t += g
        table.add([frame(t)])
    (row,) = table.rows(now=t)
    assert (row["cycle"], row["cycle_min"], row["cycle_max"], row["count"]) == (
        "10.0", "8.0", "12.0", 5)
    # 100 intervals of 100 ms, then CYCLE_WINDOW of 20 ms: only those count.
    table.clear()
    times = [T0 + 0.1 * i for i in range(101)]
    times += [times[-1] + 0.02 * (i + 1) for i in range(canview.CYCLE_WINDOW)]
    table.add([frame(x) for x in times])
    (row,) = table.rows(now=times[-1])
    assert (row["cycle"], row["cycle_min"], row["cycle_max"], row["count"]) == (
        "20.0", "20.0", "20.0", 151)


def test_rate_over_the_window_falls_to_zero_when_frames_stop():
    table = IdTable()
    # 100 frames/s for 4 s, fed in batches as the worker sends them.
    times = [T0 + 0.01 * i for i in range(400)]
    for i in range(0, 400, 7):
        table.add([frame(x) for x in times[i:i + 7]])
    last = times[-1]
    assert float(table.rows(now=last)[0]["rate"]) == pytest.approx(100, abs=1)
    assert float(table.rows(now=last + 1.0)[0]["rate"]) == pytest.approx(50, abs=1)
    assert table.rows(now=last + canview.RATE_WINDOW + 0.1)[0]["rate"] == "0.0"
    # A flood keeps no more than a slot per 1/40 of the window.
    table.add([frame(last + 1 + i * 1e-5) for i in range(100000)])
    assert float(table.rows(now=last + 2)[0]["rate"]) == pytest.approx(50000, rel=0.01)
    assert len(table._entries[(0, 0x123, False, False)].rate.slots) <= 42


def test_a_clock_step_back_starts_the_windows_again():
    table, load = IdTable(), BusLoad()
    before = [frame(T0 + 0.01 * i) for i in range(100)]
    after = [frame(T0 - 3600 + 0.02 * i) for i in range(100)]
    for f in before, after:
        table.add(f)
        load.add(f)
    now = T0 - 3600 + 2.0
    (row,) = table.rows(now=now)
    assert (row["cycle"], row["cycle_min"], row["cycle_max"], row["count"]) == (
        "20.0", "20.0", "20.0", 200)
    assert float(row["rate"]) == pytest.approx(50, abs=1)
    assert load.load(0, now) == pytest.approx(50 * 150e-6, rel=0.05)  # 75 bits at 500 kbit/s
    # A frame stamped a little after `now` (the worker's clock read later) counts.
    load.add([frame(now + 0.01)])
    assert load.load(0, now) == pytest.approx(51 * 150e-6, rel=0.05)


def test_key_cap_counts_the_frames_of_new_keys(monkeypatch):
    monkeypatch.setattr(canview, "MAX_IDS", 3)
    table = IdTable()
    table.add([frame(ident=i) for i in range(5)] + [frame(ident=0), frame(ident=9, tx=True)])
    rows = table.rows(now=T0)
    assert [(r["id"], r["count"]) for r in rows] == [("000", 2), ("001", 1), ("002", 1)]
    assert (table.dropped_keys, len(table)) == (3, 3)
    table.clear()
    assert (table.rows(now=T0), table.dropped_keys) == ([], 0)


# ---- BusLoad


def test_bus_load_of_a_known_traffic():
    load = BusLoad()
    assert load.assumed(0)
    # 1000 standard 8-byte frames in 1 s at 500 kbit/s: 135 bits each.
    rx = [frame(T0 + i / 1000, data=bytes(8), tx=i % 2 == 0) for i in range(1000)]
    load.add(rx)
    now = T0 + 0.999
    assert load.load(0, now) == pytest.approx(0.27, abs=0.003)
    assert load.load(1, now) == 0.0
    # Frames older than the window no longer count, half of them at half a window on.
    assert load.load(0, now + 0.5) == pytest.approx(0.135, abs=0.003)
    assert load.load(0, now + 1.1) == 0.0
    # Rates set apply to frames that come after.
    load.set_rates(0, 1000000, 4000000)
    assert not load.assumed(0) and load.assumed(1)
    fd = [frame(T0 + 10 + i / 1000, ident=0x10, fd=True, brs=True, data=bytes(64))
          for i in range(1000)]
    load.add(fd)
    assert load.load(0, T0 + 10.999) == pytest.approx((33 / 1e6 + 679 / 4e6) * 1000, abs=0.003)


@pytest.mark.parametrize("bitrate, data_bitrate", [
    (0, 2000000), (500000, -1), ("500000", 2000000), (float("nan"), 1), (float("inf"), 1)])
def test_bus_load_refuses_bad_rates(bitrate, data_bitrate):
    load = BusLoad()
    with pytest.raises(ValueError, match="bit rate"):
        load.set_rates(0, bitrate, data_bitrate)
    assert load.assumed(0)


# ---- SignalSeries


def test_signal_series_window_and_csv():
    s = SignalSeries()
    s.add(T0, "Engine", {"Speed": 1.0})          # nothing chosen yet
    s.choose(["Engine.Speed", "Engine.Gear", "Brake.Pressure"])
    for i in range(10):
        s.add(T0 + i, "Engine", {"Speed": 100.0 + i, "Gear": 3, "Mode": 1, "Text": "D"})
    s.add(T0 + 9.5, "Brake", {"Pressure": "high"})  # a choice's name: not a number
    s.add(T0 + 9.5, "Other", {"Speed": 5})
    now = T0 + 10
    assert s.series(2.5, now) == {
        "Engine.Speed": [[-2.0, 108.0], [-1.0, 109.0]],
        "Engine.Gear": [[-2.0, 3], [-1.0, 3]],
        "Brake.Pressure": []}
    # A window that ends before the newest values.
    assert s.series(1.5, T0 + 5)["Engine.Speed"] == [[-1.0, 104.0], [0.0, 105.0]]
    assert s.csv(1.5, now) == (
        "time,signal,value\n"
        "%.6f,Engine.Gear,3\n%.6f,Engine.Speed,109.0\n" % (T0 + 9, T0 + 9))
    # A signal still chosen keeps its values; one no longer chosen is gone.
    s.choose(["Engine.Speed"])
    assert list(s.series(100, now)) == ["Engine.Speed"]
    assert len(s.series(100, now)["Engine.Speed"]) == 10


def test_signal_series_is_bounded(monkeypatch):
    monkeypatch.setattr(SignalSeries, "KEEP", 5)
    s = SignalSeries()
    s.choose(["M.S"])
    for i in range(20):
        s.add(T0 + i, "M", {"S": i})
    assert [v for _, v in s.series(100, T0 + 20)["M.S"]] == [15, 16, 17, 18, 19]


def test_signal_series_plots_a_choice_by_its_number():
    cantools = pytest.importorskip("cantools")
    value = cantools.database.namedsignalvalue.NamedSignalValue(2, "D")
    s = SignalSeries()
    s.choose(["M.Gear"])
    s.add(T0, "M", {"Gear": value})
    assert s.series(1, T0) == {"M.Gear": [[0.0, 2]]}


# ---- CanLog

SENT = [
    frame(T0, 0, 0x123, b"\x01\x02\x03"),
    frame(T0 + 0.001, 1, 0x1ABCDEF, bytes(range(8)), ext=True, tx=True),
    frame(T0 + 0.002, 0, 0x55, b"", rtr=True, length=5, tx=True),
    frame(T0 + 0.003, 2, 0x7FF, bytes(range(64)), fd=True, brs=True),
    frame(T0 + 0.004, 1, 0x10, bytes(range(12)), ext=True, fd=True, tx=True),
    frame(T0 + 0.005, 0, 0x0, b""),
]


# What each format keeps: CSV has no channel, direction or FD columns, and
# a .log remote frame no DLC.
FORMATS = {
    "asc": dict(channel=lambda i: i, direction=True, fd=True, remote_dlc=True),
    "blf": dict(channel=lambda i: i, direction=True, fd=True, remote_dlc=True),
    "log": dict(channel=lambda i: "can%d" % i, direction=True, fd=True, remote_dlc=False),
    "csv": dict(channel=lambda i: None, direction=False, fd=False, remote_dlc=True),
}


@pytest.mark.parametrize("suffix", sorted(FORMATS))
def test_log_reads_back_with_python_can(tmp_path, suffix):
    keeps = FORMATS[suffix]
    log = CanLog(str(tmp_path))
    log.start("trace." + suffix)
    log.write(SENT[:3])
    assert log.status()["running"]
    log.write(SENT[3:])
    log.stop()
    status = log.status()
    path = str(tmp_path / ("trace." + suffix))
    assert status == {"path": path, "frames": len(SENT), "size": os.path.getsize(path),
                      "running": False, "error": None}
    got = list(can.LogReader(path))
    assert len(got) == len(SENT)
    for m, (t, idx, ident, ext, fd, brs, rtr, length, data, tx) in zip(got, SENT):
        assert (m.arbitration_id, m.is_extended_id, m.is_remote_frame) == (ident, ext, rtr)
        assert bytes(m.data) == data
        assert m.channel == keeps["channel"](idx)
        assert m.is_rx == (not tx if keeps["direction"] else True)
        assert (m.is_fd, m.bitrate_switch) == ((fd, brs) if keeps["fd"] else (False, False))
        if rtr:
            assert m.dlc == (length if keeps["remote_dlc"] else 0)
        # ASC keeps times from the first frame on.
        assert m.timestamp - got[0].timestamp == pytest.approx(t - T0, abs=1e-5)


@pytest.mark.parametrize("name, reason", [
    ("", "give the log file a name"),
    ("  ", "give the log file a name"),
    (None, "give the log file a name"),
    ("sub/trace.asc", "without folders"),
    ("../trace.asc", "without folders"),
    ("..\\trace.asc", "without folders"),
    ("/tmp/trace.asc", "without folders"),
    ("..", "cannot start with a dot"),
    (".asc", "cannot start with a dot"),
    (".hidden.log", "cannot start with a dot"),
    ("trace", "ends in .asc, .blf, .log or .csv"),
    ("trace.txt", "ends in .asc, .blf, .log or .csv"),
    ("trace.asc.gz", "ends in .asc, .blf, .log or .csv"),
    ("trace.mf4", "ends in .asc, .blf, .log or .csv"),
    (" .asc", "needs a name before .asc"),
    ("tr\nace.asc", "no control characters"),
    ("tr\x00ace.asc", "no control characters"),
    ("x" * 300 + ".asc", "could not create the log file x+\\.asc in .*: File name too long"),
])
def test_log_refuses_bad_names(tmp_path, name, reason):
    log = CanLog(str(tmp_path))
    with pytest.raises(ValueError, match=reason):
        log.start(name)
    assert not log.running and os.listdir(tmp_path) == []


def test_log_never_overwrites(tmp_path):
    (tmp_path / "old.blf").write_bytes(b"keep me")
    (tmp_path / "dir.asc").mkdir()
    # A link planted where the log would go is not followed.
    os.symlink(tmp_path / "elsewhere.csv", tmp_path / "link.csv")
    log = CanLog(str(tmp_path))
    for name in ("old.blf", "dir.asc", "link.csv"):
        with pytest.raises(ValueError, match="%s exists already" % name):
            log.start(name)
    assert (tmp_path / "old.blf").read_bytes() == b"keep me"
    assert not (tmp_path / "elsewhere.csv").exists()
    log.start("new.ASC")
    with pytest.raises(ValueError, match="a log is running already"):
        log.start("other.asc")
    log.stop()
    with pytest.raises(ValueError, match="new.ASC exists already"):
        log.start("new.ASC")
    missing = CanLog(str(tmp_path / "gone"))
    with pytest.raises(ValueError, match="could not create the log file a.asc in .*gone: "
                                         "No such file or directory"):
        missing.start("a.asc")


def test_log_removed_under_it_stops_with_the_reason(tmp_path):
    log = CanLog(str(tmp_path))
    log.start("trace.log")
    log.write(SENT)
    os.unlink(tmp_path / "trace.log")
    log.write(SENT)                 # never raises
    status = log.status()
    assert (status["running"], status["frames"]) == (False, len(SENT))
    assert status["error"] == "the log stopped: the log file was removed"
    log.write(SENT)
    log.stop()
    assert log.status()["frames"] == len(SENT)
    # A new log starts clean.
    log.start("again.log")
    assert log.status() == {"path": str(tmp_path / "again.log"), "frames": 0, "size": 0,
                            "running": True, "error": None}
    log.stop()


# A file size limit makes writes fail with EFBIG as a full disk fails with
# ENOSPC; set in a process of its own so that this one keeps writing files.
FULL = textwrap.dedent("""
    import json, resource, signal, sys
    from vorn_cli.ui.canview import CanLog
    from test_canview import SENT
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
    log = CanLog(sys.argv[1])
    log.start(sys.argv[2])
    # BLF compresses a container of frames before it writes: give it a few.
    for _ in range(20000):
        log.write(SENT)
        if not log.running:
            break
    log.stop()
    print(json.dumps(log.status()))
""")


@pytest.mark.parametrize("name", ["full.asc", "full.blf", "full.log", "full.csv"])
def test_log_write_failure_stops_the_log(tmp_path, name):
    # -X dev -W error: a file left open after the failure would show on stderr.
    out = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", FULL,
                          str(tmp_path), name], check=True,
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                             [os.path.dirname(__file__)] + sys.path)))
    status = json.loads(out.stdout)
    assert out.stderr == ""
    assert not status["running"]
    assert status["error"] == "the log stopped: File too large"
    assert 0 < status["frames"] < 20000 * len(SENT)
    assert status["size"] <= 4000


BENCH_DBC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples", "bench.dbc")


@pytest.mark.parametrize("counter, data, sends", [
    # A byte counts up from what it holds and wraps at 256.
    ({"byte": 1}, [0, 0xFE, 7], [[0, 0xFE, 7], [0, 0xFF, 7], [0, 0x00, 7]]),
    # An alive counter (4 bits, 0-15) steps from the value given and wraps.
    ({"signal": "AliveCounter", "message": "BrakeStatus", "values": {"AliveCounter": 14}},
     None, [14, 15, 0, 1]),
])
def test_a_transmit_entrys_counter_changes_each_send(counter, data, sends):
    if "signal" in counter:
        pytest.importorskip("cantools")
        counter = dict(counter, databases=[BENCH_DBC])
    c = Counter(counter, {"data": data or []})
    got = [c.data(n) for n in range(len(sends))]
    if "signal" in counter:
        import cantools
        db = cantools.database.load_file(BENCH_DBC)
        got = [db.decode_message("BrakeStatus", bytes(d))["AliveCounter"] for d in got]
    assert got == sends


@pytest.mark.parametrize("counter, data, says", [
    ({"byte": 4}, [1, 2], "the counter byte 4 is not in the frame's 2 bytes"),
    ({"signal": "NoSuch", "message": "BrakeStatus"}, [], "BrakeStatus has no signal NoSuch"),
])
def test_a_counter_that_cannot_count_is_refused(counter, data, says):
    if "signal" in counter:
        pytest.importorskip("cantools")
        counter = dict(counter, databases=[BENCH_DBC])
    with pytest.raises(ValueError, match=says):
        Counter(counter, {"data": data})
