"""The `vorn` command as users run it: the installed console script in a
subprocess, against vorn-sim on a pty."""
import json
import os
import re
import signal
import subprocess
import sys
import termios
import time

import pytest

import vorn
from byte_words import BAD_BYTE_WORDS, BYTE_WORDS

VORN = os.path.join(os.path.dirname(sys.executable), "vorn")


def run(*args, env=None, timeout=60):
    """Runs `vorn ARGS`; no device is named unless a test says so."""
    base = {k: v for k, v in os.environ.items() if k not in ("VORN_DEVICE", "VORN_PORTS")}
    return subprocess.run([VORN, *map(str, args)], capture_output=True, text=True,
                          env=dict(base, **(env or {})), timeout=timeout)


def ok(*args, **kw):
    r = run(*args, **kw)
    assert r.returncode == 0, r.stderr
    return r.stdout


def doc(*args, **kw):
    return json.loads(ok(*args, "--json", **kw))


def failed(*args, status=1, **kw):
    """The one stderr line of a failed command."""
    r = run(*args, **kw)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert r.stdout == ""
    assert "Traceback" not in r.stderr
    return r.stderr.strip().splitlines()[-1]


# ------------------------------------------------------- commands' main paths

# (command, JSON the command prints (a subset), what the device holds afterwards)
ONE_SHOT = [
    (["i2c", "write", "0x50", "10", "aa:bb"], {"written": 3}, None),
    (["i2c", "read", "0x50", "2", "--freq", "fast-plus"], {"data": [255, 255]},
     lambda s: s["i2c"][0]["freq"] == 2),
    (["spi", "xfer", "01", "0x02", "--mode", "3", "--freq", "400k", "--lsb-first"],
     {"data": [1, 2], "hex": "0102"},
     lambda s: s["spi"][0] == {"freq": 400000, "mode": 3, "msb": False}),
    (["spi", "read", "3"], {"data": [255] * 3}, None),
    (["gpio", "mode", "3", "open-drain", "--pull", "up", "--init", "high"],
     {"line": 3, "dir": "open-drain"},
     lambda s: s["gpio"][3] == {"dir": 2, "pull": 1, "latch": True, "level": 1}),
    (["gpio", "get", "0"], {"line": 0, "level": 0}, None),
    (["gpio", "set", "1", "on"], {"line": 1, "level": 1}, lambda s: s["gpio"][1]["latch"]),
    (["dac", "set", "1", "-5"], {"channel": 1, "value": -5}, lambda s: s["dac"][1] == -5),
    (["adc", "read", "2"], {"channel": 2, "value": 0}, None),
    (["pwm", "set", "1", "1ms", "0.0005"], {"channel": 1},
     lambda s: s["pwm"][1] == [1000000, 500000]),
    (["pwm", "set", "0", "1.5us", "20ns"], {"channel": 0}, lambda s: s["pwm"][0] == [1500, 20]),
    (["uart", "send", "--text", "hi", "-i", "1", "--line", "19200,7E2"], {"written": 2},
     lambda s: s["uart"][1] == {"config": [19200, 7, 2, 3], "pending": 2}),
    (["uart", "recv", "4"], {"data": []}, None),
    (["lin", "send", "0x21", "01", "02", "--mode", "responder", "--checksum", "classic"],
     {"id": 0x21, "written": 2},
     lambda s: s["lin"][0]["mode"] == 1 and s["lin"][0]["responses"]["33"] == [0, "0102"]),
    (["lin", "recv", "5"], {"frame": None}, None),
    (["can", "send", "0x123", "11", "22", "--bitrate", "250000"],
     {"frame": {"id": 0x123, "ext": False, "len": 2, "data": [0x11, 0x22]}},
     lambda s: s["can"][0]["rates"] == [250000, 250000] and s["can"][0]["tx_err"] == 8),
    # CAN identifiers are hex with or without 0x, as in --filter 123:7FF.
    (["can", "send", "123", "--remote"], {"frame": {"id": 0x123, "rtr": True, "len": 0}}, None),
    (["can", "send", "0x1", "--ext", "--remote", "--dlc", "4", "-i", "1"],
     {"frame": {"id": 1, "ext": True, "rtr": True, "len": 4, "data": []}},
     lambda s: s["can"][1]["tx_err"] == 8),
    (["info"], {"serial": "VORN-SIM-0001", "req_max_size": 512,
                "instances": {"CAN": 2, "GPIO": 8, "LIN": 1}}, None),
]


def subset(whole, part):
    if isinstance(part, dict):
        return all(k in whole and subset(whole[k], v) for k, v in part.items())
    return whole == part


@pytest.mark.parametrize("args,expected,state", ONE_SHOT, ids=lambda a: " ".join(a)
                         if isinstance(a, list) else "")
def test_command_acts_and_prints_json(sim, args, expected, state):
    got = doc(*args, "--port", sim.port)
    assert subset(got, expected), got
    if state:
        assert state(sim.state()), sim.state()


@pytest.mark.parametrize("write,read,printed", [
    (["i2c", "write", "0x50", "00", "01:02:03"], ["i2c", "xfer", "0x50", "00", "--read", "4"],
     "01 02 03 ff"),
    (["gpio", "mode", "4", "output"], ["gpio", "get", "4"], "0"),
    (["dac", "set", "0", "0x1234"], ["adc", "read", "0"], "4660"),
    (["uart", "send", "--text", "hello"], ["uart", "recv", "5", "--text"], "hello"),
    (["lin", "send", "0x10", "0xaa", "--mode", "responder"],
     ["lin", "recv", "0x10", "--mode", "commander"], "id 0x10 [1] aa"),
    # Without an identifier: any that has a frame.
    (["lin", "send", "0x21", "01", "02", "--mode", "responder"],
     ["lin", "recv", "--mode", "commander"], "id 0x21 [2] 01 02"),
])
def test_commands_meet_on_the_device(sim, write, read, printed):
    ok(*write, "--port", sim.port)
    assert ok(*read, "--port", sim.port).strip() == printed


def test_info_text(sim):
    out = ok("info", "--port", sim.port)
    assert "serial     VORN-SIM-0001" in out
    assert "instances  CAN 2, I2C 1, GPIO 8, PWM 2, ADC 4, DAC 2, SPI 1, UART 2, LIN 1" in out


def test_i2c_scan_grid_and_what_it_sends(sim):
    sim.clear()
    lines = ok("i2c", "scan", "--port", sim.port).splitlines()
    assert lines[0] == "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f"
    assert lines[1] == "00:                         -- -- -- -- -- -- -- --"
    assert lines[6] == "50: 50 " + " ".join(["--"] * 15)
    assert lines[8] == "70: " + " ".join(["--"] * 8)
    # One request per address 0x08-0x77: a one-byte read (fn 2) in the
    # EEPROM ranges, an empty write (fn 1) elsewhere.
    frames = [f for f in sim.requests() if f[0] == 2]
    assert len(frames) == 0x70
    kinds = {f[8] | f[9] << 8: f[4] for f in frames}
    assert kinds[0x08] == 1 and kinds[0x50] == 2 and kinds[0x33] == 2 and kinds[0x77] == 1
    assert doc("i2c", "scan", "--probe", "write", "--first", "0x40", "--last", "0x5f",
               "--port", sim.port)["found"] == [0x50]


# -------------------------------------------------------- numbers and bytes

@pytest.mark.parametrize("words,sent", [(w.split(), b) for w, b in BYTE_WORDS] + [
    (["01", "--mode", "0", "02"], [1, 2]),
])
def test_byte_forms(sim, words, sent):
    # MISO is tied to MOSI: what comes back is what was sent.
    assert doc("spi", "xfer", *words, "--port", sim.port)["data"] == sent


@pytest.mark.parametrize("word,says", BAD_BYTE_WORDS)
def test_bad_byte_words(word, says):
    line = failed("spi", "xfer", word, status=2)
    assert "argument BYTES: %r: expected" % word in line and says in line, line


@pytest.mark.parametrize("args,says", [
    (["i2c", "read", "0x80", "1"], "expected a 7-bit address 0x0-0x7f"),
    (["i2c", "write", "0x50", "--freq", "fast", "0x1ff"], "argument BYTES: '0x1ff': expected each byte"),
    (["gpio", "get", "1", "2"], "vorn gpio get: error: unrecognized arguments: 2"),
    (["i2c", "read", "fifty", "1"], "expected a 7-bit address"),
    (["i2c", "write", "0x50", "123"], "an even number of hex digits"),
    (["i2c", "write", "0x50", "0x100"], "each byte 0-255"),
    (["i2c", "xfer", "0x50", "00"], "the following arguments are required: --read"),
    (["spi", "xfer", "01", "--mode", "4"], "expected an SPI mode 0-3"),
    (["spi", "xfer", "01", "--freq", "fast"], "expected a frequency such as 1000000, 1M or 400k"),
    (["gpio", "set", "1", "maybe"], "expected a level: 0, 1, low, high, off or on"),
    (["gpio", "mode", "1", "sideways"], "invalid choice: 'sideways'"),
    (["pwm", "set", "0", "3s", "1ms"], "at most 2.147 s"),
    (["pwm", "set", "0", "1 hour", "1ms"], "expected a time such as 0.001, 1ms, 20us or 500ns"),
    (["uart", "recv", "4", "--line", "9600,8X1"], "BAUD[,BITS PARITY STOP]"),
    (["lin", "send", "0x40"], "expected a LIN identifier 0-63"),
    (["lin", "send", "1", "010203040506070809"], "a LIN frame carries at most 8 bytes, not 9"),
    (["can", "send", "0x20000000"], "expected an identifier 0x0-0x1fffffff"),
    (["can", "send", "20000000"], "expected an identifier 0x0-0x1fffffff"),
    (["can", "send", "0b1"], "hex (0b1 would be 0xb1)"),
    (["can", "dump", "--filter", "123:0b1"], "hex (0b1 would be 0xb1)"),
    (["can", "send", "0x123", "--dlc", "5"], "--dlc is the length a remote frame requests"),
    (["uart", "send", "01", "02", "03", "--text", "hi"], "give bytes or --text, not both"),
    (["pwm", "set", "0", "0.4ns", "0"], "a whole number of nanoseconds, the bridge's unit "
                                        "(0.4ns is 0.4 ns)"),
    (["pwm", "set", "0", "1e-10", "0"], "a whole number of nanoseconds"),
    (["can", "send", "0x123", "010203040506070809"], "at most 8 bytes: add --fd"),
    (["can", "send", "0x123", "--fd", "010203040506070809"], "0-8, 12, 16, 20, 24, 32, 48 or 64"),
    (["can", "send", "0x123", "--brs", "01"], "--brs needs --fd"),
    (["can", "send", "0x123", "--remote", "01"], "a remote frame carries no data"),
    (["can", "dump", "--filter", "123"], "ID:MASK in hex"),
    (["can", "dump", "--data-bitrate", "2000000"], "--data-bitrate needs --bitrate"),
    (["i2c", "scan", "--first", "0x50", "--last", "0x10"], "--first 0x50 is above --last 0x10"),
    (["can", "dump", "--log", "out.txt"], "--log writes .asc or .blf files"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["info", "--port", "/dev/null", "--sim"], "choose one of --port, --usb and --sim"),
])
def test_bad_arguments_are_usage_errors(args, says):
    # Refused before any device is looked for: none is named here.
    line = failed(*args, status=2)
    assert re.match(r"vorn( [a-z0-9]+)*: error: ", line) and says in line, line


# ---------------------------------------------------------- device selection

@pytest.mark.parametrize("place", ["before", "after"])
def test_device_options_go_before_or_after_the_command(sim, place):
    opts = ["--port", sim.port, "--json"]
    args = opts + ["gpio", "get", "2"] if place == "before" else ["gpio", "get", "2"] + opts
    assert json.loads(ok(*args)) == {"line": 2, "level": 0}


@pytest.mark.parametrize("how", ["VORN_DEVICE", "VORN_PORTS", "--sim", "VORN_DEVICE=sim"])
def test_device_from_environment_or_one_found_or_virtual(sim, how):
    env, args = {}, []
    if how == "VORN_DEVICE":
        env = {"VORN_DEVICE": sim.port}
    elif how == "VORN_PORTS":
        env = {"VORN_PORTS": sim.port}      # the one bridge found
    elif how == "--sim":
        args = ["--sim"]
    else:
        env = {"VORN_DEVICE": "sim"}
    got = doc("info", *args, env=env)
    assert got["serial"] == "VORN-SIM-0001"
    assert got["device"] == ("sim" if "sim" in how else sim.port)


# VORN_SIM_ARGS, and what the virtual bridge of --sim then holds.
SIM_ARGS = [
    ("--can-traffic 0.5 --can-wired", lambda s: s["can_wired"] and s["can_peer"]),
    ("--gpio-wire 0:7 --gpio-wire 1:2", lambda s: s["gpio_wires"] == [[0, 7], [1, 2]]),
    ("--serial 'MY BENCH' --count CAN=3 --req-max 300",
     lambda s: (s["serial"], s["counts"]["CAN"], s["req_max"]) == ("MY BENCH", 3, 300)),
]


@pytest.mark.parametrize("words, holds", SIM_ARGS, ids=[w for w, _ in SIM_ARGS])
def test_every_vorn_sim_option_reaches_the_virtual_bridge(monkeypatch, words, holds):
    from vorn_cli.device import start_sim

    monkeypatch.setenv("VORN_SIM_ARGS", words)
    sim = start_sim()
    try:
        assert holds(sim.state()), sim.state()
    finally:
        sim.stop()


def test_vorn_sim_args_through_the_command():
    got = doc("info", "--sim", env={"VORN_SIM_ARGS": "--serial 'MY BENCH' --count CAN=3"})
    assert (got["serial"], got["instances"]["CAN"]) == ("MY BENCH", 3)


@pytest.mark.parametrize("words, says", [
    ("--bogus", "vorn: VORN_SIM_ARGS: unrecognized arguments: --bogus (vorn-sim --help lists its options)"),
    ("--count", "vorn: VORN_SIM_ARGS: argument --count: expected one argument"),
    ("--serial 'open", "vorn: VORN_SIM_ARGS: No closing quotation in \"--serial 'open\""),
    ("--gpio-wire 0:9", "vorn: sim: the virtual bridge did not start: vorn-sim exited with 2 before printing "
                        "its port: vorn-sim: --gpio-wire 0:9: the bridge has GPIO lines 0 to 7"),
])
def test_vorn_sim_args_refused_with_the_reason(words, says):
    assert failed("info", "--sim", env={"VORN_SIM_ARGS": words}).startswith(says)


def test_explicit_option_beats_vorn_device(sim):
    assert doc("info", "--port", sim.port, env={"VORN_DEVICE": "/dev/nonexistent"})["device"] == sim.port


def test_several_bridges_found_asks_to_choose(sim_factory):
    a, b = sim_factory(), sim_factory(serial="SECOND")
    line = failed("info", env={"VORN_PORTS": os.pathsep.join([a.port, b.port])})
    assert line.startswith("vorn: 2 bridges found (")
    assert "SECOND" in line and "choose one with --port PATH or --usb N" in line


def test_no_bridge_found():
    line = failed("info", env={"VORN_PORTS": ""})
    assert line.startswith("vorn: no vorn bridge found") and "--port PATH" in line


@pytest.mark.parametrize("device,says", [
    ("/dev/nonexistent", "vorn: /dev/nonexistent: couldn't open COM port (No such file or directory): "
                         "check the path"),
    ("/dev/null", "couldn't get COM state (Inappropriate ioctl for device): not a serial port"),
])
def test_missing_device_names_it_and_the_cause(device, says):
    line = failed("info", "--port", device)
    assert line.startswith("vorn: " + device) and says in line, line


def test_busy_port_says_why(sim):
    holder = vorn.UARTInterface.get_device(sim.port, 115200)
    line = failed("info", "--port", sim.port)
    assert "couldn't open COM port" in line and "no other program has the port open" in line
    del holder


@pytest.mark.parametrize("device,says", [
    (["--sim"], "vorn: sim: bad response -9: the virtual bridge's status -9: no I2C target "
                "acknowledged that address (the EEPROM is at 0x50) (all of them: "
                "docs/virtual-device.md)"),
    # vorn-sim serves a pseudo-terminal; a real bridge's codes are its own.
    (["--port", "PTY"], "vorn: PTY: bad response -9: if this pseudo-terminal is vorn-sim's, "
                        "its status -9: no I2C target acknowledged that address"),
])
def test_the_virtual_bridge_says_what_its_status_means(sim, device, says):
    device = [sim.port if word == "PTY" else word for word in device]
    assert failed("i2c", "read", "0x51", "1", *device).startswith(says.replace("PTY", sim.port))


def test_device_refusal_names_device_and_remedy(sim):
    # -v shows where it came from.
    r = run("i2c", "read", "0x51", "1", "--port", sim.port, "-v")
    assert r.returncode == 1 and "Traceback" in r.stderr and "RuntimeError: bad response -9" in r.stderr


@pytest.mark.parametrize("args,says", [
    # Every address of a missing bus is refused: not an empty grid.
    (["i2c", "scan", "-i", "1"], "no I2C bus 1: the bridge has 1 (`vorn info`)"),
    (["i2c", "read", "0x50", "129"], "129 bytes is more than the bridge answers at once (128; `vorn info`)"),
    (["spi", "read", "200"], "200 bytes is more than the bridge answers at once (128; `vorn info`)"),
])
def test_what_the_bridge_cannot_do_is_said_before_sending(sim_factory, args, says):
    sim = sim_factory(resp_max=128)
    sim.clear()
    assert failed(*args, "--port", sim.port) == "vorn: %s: %s" % (sim.port, says)
    assert {f[0] for f in sim.requests()} == {0}


def test_uart_recv_asks_for_what_fits_in_an_answer(sim_factory):
    sim = sim_factory(resp_max=128)
    sim.uart_inject(0, bytes(range(200)))
    assert doc("uart", "recv", "300", "--timeout", "1", "--port", sim.port)["data"] == \
        list(range(200))


def test_silent_device_times_out(sim):
    sim.fault("drop", periph_id=3)
    line = failed("gpio", "get", "0", "--port", sim.port)
    assert "UART timeout" in line and "check cable, power and --baud" in line


# ------------------------------------------------------------------ vorn list

def test_list_probes_ports_and_leaves_them_as_they_were(sim, tmp_path):
    quiet = str(tmp_path / "ttyNONE")
    sim.clear()
    got = doc("list", "-v", env={"VORN_PORTS": os.pathsep.join([sim.port, quiet])})
    assert {"device": sim.port, "serial": "VORN-SIM-0001",
            "reach": ["--port " + sim.port]} in got["bridges"]
    assert [q["port"] for q in got["quiet"]] == [quiet]
    assert "couldn't open COM port" in got["quiet"][0]["error"]
    # Only metadata queries went to the device, and the port is free again.
    assert {f[0] for f in sim.requests()} == {0}
    assert vorn.UARTInterface.get_device(sim.port, 115200).serial() == "VORN-SIM-0001"


@pytest.fixture
def terminal():
    """A pty slave with the cooked settings a shell's terminal has, and its
    settings as found; the master end stays silent."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave), slave, termios.tcgetattr(slave)
    finally:
        os.close(slave)
        os.close(master)


def test_list_leaves_a_terminal_as_found_and_probes_only_terminals(terminal, tmp_path):
    """`VORN_PORTS=/dev/pts/* vorn list -v` once left the terminal in raw mode
    at speed 0, and opened the pty multiplexer (a new pty each time)."""
    path, slave, found = terminal
    ports = tmp_path / "ports"
    ports.mkdir()
    for name, target in (("a-terminal", path), ("ptmx", "/dev/ptmx"), ("null", "/dev/null")):
        os.symlink(target, ports / name)
    (ports / "plain-file").write_text("")
    got = doc("list", "-v", env={"VORN_PORTS": str(ports / "*")})
    assert [q["port"] for q in got["quiet"]] == [str(ports / "a-terminal")]
    assert "UART timeout" in got["quiet"][0]["error"]
    assert termios.tcgetattr(slave) == found


@pytest.mark.parametrize("port, says", [
    ("/dev/null", "not probed: not a terminal"),
    ("/dev/ptmx", "not probed: the pty multiplexer"),
    ("/dev/tty", "not probed: the controlling terminal"),
], ids=["not_a_terminal", "pty_multiplexer", "controlling_terminal"])
def test_list_names_why_a_port_named_outright_is_not_probed(port, says):
    got = doc("list", "-v", env={"VORN_PORTS": port})
    assert got["quiet"] == [{"port": port, "error": says}]


def test_list_text_shows_quiet_ports_only_with_v(sim, tmp_path):
    env = {"VORN_PORTS": os.pathsep.join([sim.port, str(tmp_path / "ttyNONE")])}
    plain = ok("list", env=env)
    assert re.search(r"^%s\s+VORN-SIM-0001\s+--port %s$" % (sim.port, sim.port), plain, re.M)
    assert "ttyNONE" not in plain
    assert "ttyNONE" in ok("list", "-v", env=env)
    nothing = ok("list", env={"VORN_PORTS": ""})
    assert "no vorn bridge found" in nothing
    # And where a virtual one is.
    assert "`vorn --sim COMMAND`" in nothing and "vorn-sim prints its port" in nothing


def test_a_serial_that_is_not_text_is_reported_as_it_came(sim):
    sim.set(serial=b"VORN\xff01")
    note = "its serial is not UTF-8 text: b'VORN\\xff01'"
    got = doc("list", "-v", env={"VORN_PORTS": sim.port})
    assert got["bridges"] == [{"device": sim.port, "serial": "VORN\\xff01",
                               "reach": ["--port " + sim.port], "note": note}]
    assert got["quiet"] == []
    assert "note       " + note in ok("info", "--port", sim.port)


def test_list_sim_names_it_as_sim():
    assert doc("list", "--sim", env={"VORN_PORTS": ""})["bridges"] == [
        {"device": "sim", "serial": "VORN-SIM-0001", "reach": ["--sim"]}]


# ------------------------------------------------------------------- can dump

LINE = re.compile(r"^  can0  123   \[8\]  ([0-9A-F]{2}) 00 00 00 56 4F 52 4E$")


def test_dump_prints_candump_lines(sim_factory):
    sim = sim_factory(can_traffic=0.02)
    lines = ok("can", "dump", "--count", "3", "--port", sim.port).splitlines()
    assert len(lines) == 3 and all(LINE.match(line) for line in lines), lines
    frames = doc("can", "dump", "--count", "2", "--port", sim.port)["frames"]
    assert [f["id"] for f in frames] == [0x123, 0x123] and all("timestamp" in f for f in frames)


def test_dump_filter_and_frame_kinds(sim):
    sim.can_inject(0, 0x100, b"\x01")
    sim.can_inject(0, 0x123, b"\x02\x03")
    sim.can_inject(0, 0x18DA00F1, b"\x04", ext=True)
    sim.can_inject(0, 0x7FF, rtr=True, length=3)
    sim.can_inject(0, 0x124, bytes(range(12)), fd=True, brs=True)
    lines = ok("can", "dump", "--queued", "--count", "3", "--filter", "100:700",
               "--port", sim.port).splitlines()
    assert lines == ["  can0  100   [1]  01", "  can0  123   [2]  02 03",
                     "  can0  124   [12]  00 01 02 03 04 05 06 07 08 09 0A 0B  (FD, BRS)"]
    # The controller takes everything again after a filtered dump.
    assert sim.state()["can"][0]["filter"] == [0, 0]
    sim.can_inject(0, 0x18DA00F1, b"\x04", ext=True)
    sim.can_inject(0, 0x7FF, rtr=True, length=3)
    assert ok("can", "dump", "--queued", "--count", "2", "--port", sim.port).splitlines() == [
        "  can0  18DA00F1   [1]  04", "  can0  7FF   [3]  remote request"]


@pytest.mark.parametrize("device", ["port", "sim"])
@pytest.mark.parametrize("dump", [[], ["--filter", "100:700"]], ids=["all", "filtered"])
def test_dump_ends_on_ctrl_c_with_what_it_has(sim_factory, device, dump):
    # A terminal's Ctrl-C goes to the whole process group, --sim's bridge too:
    # the bridge must still answer when the dump opens its filter again.
    if device == "port":
        args, env = ["--port", sim_factory(can_traffic=0.02).port], os.environ
    else:
        args, env = ["--sim"], dict(os.environ, VORN_SIM_ARGS="--can-traffic 0.02")
    proc = subprocess.Popen([VORN, "can", "dump", *dump, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    first = proc.stdout.readline()
    os.killpg(proc.pid, signal.SIGINT)
    rest, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert err == ""
    assert all(LINE.match(line) for line in [first] + rest.splitlines())


def test_dump_into_a_reader_that_stops(sim_factory):
    # `vorn can dump | head -1`
    sim = sim_factory(can_traffic=0.02)
    proc = subprocess.Popen([VORN, "can", "dump", "--port", sim.port], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert LINE.match(proc.stdout.readline())
    proc.stdout.close()
    assert proc.wait(timeout=30) == 0
    assert proc.stderr.read() == ""
    proc.stderr.close()


def _can_reads(sim):
    return sum(1 for f in sim.requests() if f[:2] == b"\x01\x00" and f[4:6] == b"\x05\x00")


def _wait_for(condition, what):
    deadline = time.monotonic() + 20
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def test_dump_json_on_ctrl_c_is_one_document(sim_factory):
    sim = sim_factory()
    sim.can_inject(0, 0x42, b"\x01")
    proc = subprocess.Popen([VORN, "can", "dump", "--queued", "--json", "--port", sim.port],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupt once the dump has fetched the frame and polls an empty bus.
    deadline = time.monotonic() + 20
    while sim.state()["can"][0]["pending"] and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert [(f["id"], f["data"]) for f in json.loads(out)["frames"]] == [(0x42, [1])]


def test_dump_starts_with_an_empty_queue_unless_asked(sim):
    # A frame from before the dump is an earlier program's; --queued keeps it.
    sim.can_inject(0, 0x42, b"\x01")
    sim.clear()
    proc = subprocess.Popen([VORN, "can", "dump", "--json", "--port", sim.port],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Two reads: the one that found the queue empty, and one polling after it.
    _wait_for(lambda: _can_reads(sim) >= 3, "the dump did not start polling")
    sim.can_inject(0, 0x43, b"\x02")
    _wait_for(lambda: not sim.state()["can"][0]["pending"], "the dump did not fetch the frame")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert [f["id"] for f in json.loads(out)["frames"]] == [0x43]
    sim.can_inject(0, 0x44, b"\x03")
    assert [f["id"] for f in doc("can", "dump", "--queued", "--count", "1",
                                 "--port", sim.port)["frames"]] == [0x44]


# How a filtered dump ends: each way must leave the controller taking every frame.
DUMP_ENDS = ["reader stops", "ctrl-c", "exchange fails"]


@pytest.mark.parametrize("end", DUMP_ENDS)
def test_a_filtered_dump_opens_the_filter_however_it_ends(sim_factory, end):
    sim = sim_factory(can_traffic=0.01)
    proc = subprocess.Popen([VORN, "can", "dump", "--filter", "123:7FF", "--json" if end ==
                             "exchange fails" else "-t", "--port", sim.port],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if end == "reader stops":                # vorn can dump --filter 123:7FF | head -1
        assert proc.stdout.readline()
        proc.stdout.close()
        status, out = proc.wait(timeout=30), ""
        err = proc.stderr.read()
    else:
        _wait_for(lambda: sim.state()["can"][0]["filter"] == [0x123, 0x7FF],
                  "the dump set no filter")
        # Past the drain of what queued up before: the dump receives.
        _wait_for(lambda: not sim.state()["can"][0]["pending"], "the dump did not read")
        time.sleep(0.3)
        if end == "ctrl-c":
            proc.send_signal(signal.SIGINT)
        else:
            sim.fault("status", code=-4, periph_id=1, periph_fn=5)
        out, err = proc.communicate(timeout=30)
        status = proc.returncode
    proc.stderr.close()
    assert sim.state()["can"][0]["filter"] == [0, 0], (out, err)
    if end == "exchange fails":
        # What was received comes first, then the error.
        assert status == 1 and "bad response -4" in err, err
        frames = json.loads(out)["frames"]
        assert frames and all(f["id"] == 0x123 for f in frames)
    else:
        assert status == 0 and err == "", err


@pytest.mark.parametrize("suffix", ["asc", "blf"])
def test_dump_log_is_read_by_python_can(sim, tmp_path, suffix):
    can = pytest.importorskip("can")
    sim.can_inject(0, 0x321, b"\x0a\x0b")
    sim.can_inject(0, 0x1ABCDE, b"", ext=True)
    path = tmp_path / ("bus." + suffix)
    ok("can", "dump", "--queued", "--count", "2", "--log", path, "--port", sim.port)
    frames = list(can.LogReader(str(path)))
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in frames] == [
        (0x321, False, b"\x0a\x0b"), (0x1ABCDE, True, b"")]


# ------------------------------------------------------------ help and friends

def test_version_help_and_completion():
    assert ok("--version").startswith("vorn ")
    assert "empty write" in ok("help", "i2c", "scan")
    assert "VORN_PORTS" in ok("help", "list")
    assert "identifier in hex as candump writes it" in ok("help", "can", "send")
    assert failed("help", "nosuch", status=2).endswith("no command 'nosuch'; commands: adc, can, "
                                                       "completion, dac, gpio, help, i2c, info, "
                                                       "lin, list, pwm, spi, uart, ui")
    script = ok("completion")
    assert subprocess.run(["bash", "-n"], input=script, text=True).returncode == 0
    assert '"i2c") words="scan read write xfer' in script


def test_trace_is_accepted(sim):
    assert doc("--trace", "gpio", "get", "0", "--port", sim.port) == {"line": 0, "level": 0}
