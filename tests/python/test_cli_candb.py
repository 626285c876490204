"""`vorn can dump --dbc` and `vorn can send --dbc` as users run them, against
a virtual bridge that puts the example database's messages on its bus
(`vorn-sim --can-dbc examples/bench.dbc`); every value checked is cantools'
own decoding of the same frame."""
import pathlib
import re

import pytest

from test_cli import doc, failed, ok

cantools = pytest.importorskip("cantools")

BENCH = str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "bench.dbc")
DB = cantools.database.load_file(BENCH)


@pytest.fixture
def bench_bus(sim_factory):
    """A bridge whose CAN0 hears the example database's messages."""
    return sim_factory(can_dbc=[BENCH])


def _expected(frame_id, data):
    """cantools' decoding: the message's name and its signals, a choice by name."""
    message = DB.get_message_by_frame_id(frame_id)
    values = message.decode(bytes(data), decode_choices=True)
    return message, {name: getattr(v, "name", v) for name, v in values.items()}


def test_dump_json_decodes_as_cantools_does(bench_bus):
    frames = doc("can", "dump", "--dbc", BENCH, "--count", "20", "--port", bench_bus.port)["frames"]
    names = set()
    for frame in frames:
        message, signals = _expected(frame["id"], frame["data"])
        assert frame["message"] == message.name
        assert frame["signals"] == signals
        assert frame["ext"] == message.is_extended_frame
        names.add(message.name)
    # The 20 ms and 50 ms messages at least; their values move from frame to frame.
    assert {"BrakeStatus", "EngineData"} <= names
    counters = [f["signals"]["AliveCounter"] for f in frames if f["message"] == "BrakeStatus"]
    assert counters == [(counters[0] + i) % 16 for i in range(len(counters))]


LINE = re.compile(r"^  can0  ([0-9A-F]+)   \[\d+\]  ([0-9A-F ]+)  (\w+)  (.*)$")
SIGNAL = re.compile(r"^(\w+)=(\S+)(?: (\S+))?$")


def test_dump_text_decodes_as_cantools_does(bench_bus):
    lines = ok("can", "dump", "--dbc", BENCH, "--count", "20", "--port",
               bench_bus.port).splitlines()
    assert len(lines) == 20
    for line in lines:
        # "  can0  120   [4]  32 10 01 00  BrakeStatus  BrakePressure=5.0 bar  BrakePedal=Pressed"
        ident, data, name, cells = LINE.match(line).groups()
        message, signals = _expected(int(ident, 16), bytes.fromhex(data))
        assert name == message.name
        shown = {}
        for cell in cells.split("  "):
            signal, value, unit = SIGNAL.match(cell).groups()
            assert unit == (message.get_signal_by_name(signal).unit or None), cell
            shown[signal] = value
        assert shown.keys() == signals.keys()
        for signal, value in signals.items():
            if isinstance(value, str):
                assert shown[signal] == value
            else:
                assert float(shown[signal]) == pytest.approx(value, rel=1e-11), line


def test_frames_no_database_knows_and_frames_that_do_not_fit(sim):
    # A frame too short for its message, a multiplexer value with no signals,
    # an identifier the database lacks, the same identifier as an extended
    # frame, and a remote frame: each printed, the dump going on past them.
    sim.can_inject(0, 0x100, b"\x01\x02")
    sim.can_inject(0, 0x18FF1020, b"\x05" + bytes(7), ext=True)
    sim.can_inject(0, 0x101, b"\x01")
    sim.can_inject(0, 0x100, bytes(8), ext=True)
    sim.can_inject(0, 0x100, rtr=True, length=8)
    sim.can_inject(0, 0x120, b"\x32\x10\x01\x00")
    args = ("can", "dump", "--dbc", BENCH, "--queued", "--count", "6", "--port", sim.port)
    assert ok(*args).splitlines() == [
        "  can0  100   [2]  01 02  EngineData: not decoded: Wrong data size: 2 instead of 8 bytes",
        "  can0  18FF1020   [8]  05 00 00 00 00 00 00 00  BatteryCells: not decoded: expected "
        "multiplexer id 0 or 1, but got 5",
        "  can0  101   [1]  01",
        "  can0  00000100   [8]  00 00 00 00 00 00 00 00",
        "  can0  100   [8]  remote request",
        "  can0  120   [4]  32 10 01 00  BrakeStatus  BrakePressure=5.0 bar  BrakePedal=Pressed  "
        "AliveCounter=1",
    ]
    for frame_id, data, ext in [(0x100, b"\x01\x02", False), (0x18FF1020, b"\x05" + bytes(7), True)]:
        sim.can_inject(0, frame_id, data, ext=ext)
    frames = doc("can", "dump", "--dbc", BENCH, "--queued", "--count", "2",
                 "--port", sim.port)["frames"]
    assert [(f["message"], "signals" in f, f["error"][:18]) for f in frames] == [
        ("EngineData", False, "Wrong data size: 2"), ("BatteryCells", False, "expected multiplex")]


# (signal words, what cantools decodes from the frame on the bus)
SENDS = [
    (["EngineData", "EngineSpeed=1250", "Gear=D"],
     # CoolantTemp is not given: its initial value, 20 degC; ThrottlePos 0.
     {"EngineSpeed": 1250.0, "CoolantTemp": 20, "Gear": "D", "ThrottlePos": 0.0}),
    (["BrakeStatus", "AliveCounter=0xF", "BrakePedal=1", "BrakePressure=249.9"],
     {"BrakePressure": 249.9, "BrakePedal": "Pressed", "AliveCounter": 15}),
    (["BatteryCells", "CellGroup=Cells3to4", "Cell3Voltage=3.3", "Cell4Voltage=4.2",
      "PackCurrent=-12.5"],
     {"CellGroup": "Cells3to4", "PackCurrent": -12.5, "Cell3Voltage": 3.3, "Cell4Voltage": 4.2}),
]


@pytest.mark.parametrize("words, signals", SENDS, ids=[w[0] for w, _ in SENDS])
def test_send_by_signals_puts_the_encoded_frame_on_the_bus(sim_factory, words, signals):
    # CAN0 sends in NORMAL mode, CAN1 wired to it receives.
    sim = sim_factory(can_wired=True)
    sent = doc("can", "send", "--dbc", BENCH, *words, "--port", sim.port)
    got = doc("can", "dump", "--queued", "--count", "1", "-i", "1", "--port", sim.port)["frames"]
    assert len(got) == 1
    frame = got[0]
    message, decoded = _expected(frame["id"], frame["data"])
    assert message.name == words[0] and frame["ext"] == message.is_extended_frame
    assert decoded == pytest.approx(signals)
    assert sent["message"] == words[0] and sent["signals"] == pytest.approx(signals)
    assert sent["frame"]["data"] == frame["data"]


@pytest.mark.parametrize("words, says", [
    (["EngineData", "EngineSpeed=9000"], "EngineSpeed=9000 is out of range: expected 0..8000 rpm"),
    (["EngineData", "Gear=X"], "Gear=X: expected 0..3 or P, R, N, D"),
    (["EngineData", "EngineSpeed=fast"], "EngineSpeed=fast: expected 0..8000 rpm"),
    (["EngineData", "CoolantTemp=-41"], "CoolantTemp=-41 is out of range: expected -40..150 degC"),
    (["EngineData", "Speed=1"], "EngineData has no signal Speed; its signals: EngineSpeed, "
                                "CoolantTemp, Gear, ThrottlePos"),
    (["EngineData", "EngineSpeed"], "'EngineSpeed': expected SIGNAL=VALUE"),
    (["EngineData", "Gear=D", "Gear=N"], "Gear is given twice"),
    (["Engine"], "no message Engine in %s; there are: BatteryCells, BrakeStatus, EngineData" % BENCH),
    (["BatteryCells"], "Cell1Voltage not given, and its default 0 is out of range: give "
                       "Cell1Voltage=VALUE, 2.5..4.2 V"),
    (["BatteryCells", "Cell3Voltage=3.3"],
     "Cell3Voltage is not sent with CellGroup=0 (it is with CellGroup=Cells3to4)"),
    (["EngineData", "--fd"], "--fd: with --dbc the database gives the frame's identifier"),
    (["EngineData", "--brs"], "--brs: EngineData is not a CAN FD message"),
])
def test_bad_signal_values_are_usage_errors(words, says):
    # Refused before any bridge is looked for: none is named.
    line = failed("can", "send", "--dbc", BENCH, *words, status=2)
    assert line.startswith("vorn can send: error: ") and says in line, line


BAD_FILES = [
    ('VERSION ""\n\nBO_ 256 EngineData: 8 ECU\n SG_ Speed 0|16@1+ (1,0) [0|1] "" X\n',
     "bad.dbc", "bad.dbc: not a CAN database: Invalid syntax at line 4, column 12"),
    ("", "empty.dbc", "empty.dbc: not a CAN database: Invalid syntax at line 1"),
    ("<NetworkDefinition", "bad.kcd", "bad.kcd: not a CAN database: "),
    ('BO_ 1 A: 8 E\n SG_ X : 0|16@1+ (1,0) [0|1] "" T\n SG_ Y : 8|16@1+ (1,0) [0|1] "" T\n',
     "overlap.dbc", "overlap.dbc: not a CAN database: The signals Y and X are overlapping in "
                    "message A"),
    ("anything", "bench.txt", "bench.txt: not a CAN database file: cantools reads .dbc, .kcd, "
                              ".sym, .arxml files"),
    (None, "missing.dbc", "missing.dbc: No such file or directory"),
    (pathlib.Path(BENCH).read_text(), "copy.dbc", "copy.dbc: identifier 0x100 is also in " + BENCH),
]


@pytest.mark.parametrize("text, name, says", BAD_FILES, ids=[name for _, name, _ in BAD_FILES])
@pytest.mark.parametrize("command", [["dump"], ["send", "EngineData"]], ids=["dump", "send"])
def test_a_database_that_cannot_be_read_is_named(tmp_path, text, name, says, command):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    line = failed("can", command[0], "--dbc", BENCH, "--dbc", path, *command[1:], status=2)
    assert line.startswith("vorn can %s: error: %s" % (command[0], tmp_path)), line
    assert says in line, line


def test_the_same_database_twice_counts_once(sim):
    sim.can_inject(0, 0x120, b"\x32\x10\x01\x00")
    frames = doc("can", "dump", "--dbc", BENCH, "--dbc", BENCH, "--queued", "--count", "1",
                 "--port", sim.port)["frames"]
    assert frames[0]["message"] == "BrakeStatus"
