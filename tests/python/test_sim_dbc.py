"""`vorn-sim --can-dbc`: a database's messages on the virtual bus at their
cycle times, their signals moving within their ranges."""
import pathlib
import subprocess
import sys

import pytest

cantools = pytest.importorskip("cantools")

from vorn_sim.dbctraffic import DbcTraffic  # noqa: E402  (needs cantools)

BENCH = str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "bench.dbc")
DB = cantools.database.load_file(BENCH)


class Bus:
    """Stands in for the device model: keeps what is put on the bus."""

    def __init__(self):
        self.frames = []

    def can_inject(self, idx, id, data, ext=False, fd=False):
        self.frames.append((idx, id, bytes(data), ext, fd))


def _run(seconds, step=0.001):
    traffic, bus = DbcTraffic([BENCH], now=0.0), Bus()
    for tick in range(1, round(seconds / step) + 1):
        traffic.run(bus, tick * step)
    return bus.frames


def test_each_message_at_its_cycle_time():
    # EngineData 50 ms and BrakeStatus 20 ms from the file; BatteryCells has
    # no cycle time: 100 ms.
    frames = _run(1.001)              # the last frames fall due at 1 s, give or take a float
    counts = {m.name: sum(1 for f in frames if f[1] == m.frame_id) for m in DB.messages}
    assert counts == {"EngineData": 20, "BrakeStatus": 50, "BatteryCells": 10}
    assert {(f[0], f[3], f[4]) for f in frames if f[1] == 0x18FF1020} == {(0, True, False)}


def test_a_late_loop_sends_once_and_keeps_the_beat():
    traffic, bus = DbcTraffic([BENCH], now=0.0), Bus()
    traffic.run(bus, 0.35)               # the loop was held up for 350 ms
    assert sorted(f[1] for f in bus.frames) == [0x100, 0x120, 0x18FF1020]
    assert traffic.next_due() == pytest.approx(0.37)


def test_signals_move_within_their_ranges():
    seen = {}
    for _, frame_id, data, _, _ in _run(3.0):
        message = DB.get_message_by_frame_id(frame_id)
        for name, value in message.decode(data, decode_choices=False).items():
            signal = message.get_signal_by_name(name)
            assert signal.minimum - 1e-9 <= value <= signal.maximum + 1e-9, (name, value)
            seen.setdefault(name, []).append(value)
    # Choices and multiplexer values step through all of theirs; a counter
    # counts; other signals ramp up.
    assert set(seen["Gear"]) == {0, 1, 2, 3} and set(seen["BrakePedal"]) == {0, 1}
    assert set(seen["CellGroup"]) == {0, 1}
    assert {"Cell1Voltage", "Cell3Voltage"} <= seen.keys()
    assert seen["AliveCounter"][:20] == [n % 16 for n in range(20)]
    speeds = seen["EngineSpeed"]
    assert speeds[:10] == sorted(speeds[:10]) and len(set(speeds)) > 10


@pytest.mark.parametrize("args, says", [
    (["--can-dbc", "missing.dbc"], "vorn-sim: missing.dbc: No such file or directory"),
    (["--can-dbc", "BAD"], "bad.dbc: not a CAN database: Invalid syntax at line 1, column 1"),
    (["--can-dbc", BENCH, "--count", "CAN=0"], "vorn-sim: --can-dbc needs a CAN instance"),
    (["--can-dbc", BENCH, "--replay", "x.json"], "--can-dbc cannot be used with --replay"),
])
def test_a_database_vorn_sim_cannot_use_is_named(tmp_path, args, says):
    bad = tmp_path / "bad.dbc"
    bad.write_text("not a database")
    args = [str(bad) if a == "BAD" else a for a in args]
    run = subprocess.run([sys.executable, "-m", "vorn_sim", *args], capture_output=True,
                         text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert run.returncode == 2 and run.stdout == ""
    assert says in run.stderr and "Traceback" not in run.stderr, run.stderr
