"""A session recorded with VORN_RECORD against the virtual device, faults and
all, and replayed by `vorn-sim --replay`: the same program sees the same
results and errors; a program that drifted is told where."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("vorn")

from vorn_sim.model import ADC, LIN, PWM, SPI  # noqa: E402
from vorn_sim.replay import DIFFERS  # noqa: E402
from vorn_sim.testing import SimProcess  # noqa: E402

# Every peripheral kind; prints each result or error. With a second argument
# it writes a different CAN frame.
PROGRAM = """
import sys
import vorn
dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
changed = len(sys.argv) > 2
CALLS = [
    lambda: dev.serial(),
    lambda: dev.num_inst(vorn.InstID.CAN),
    lambda: dev.echo("hello"),
    lambda: dev.can_set_mode(vorn.CANMode.LOOPBACK),
    lambda: dev.can_write(vorn.CANMessage(0x123, [1, 2, 4 if changed else 3])),
    lambda: dev.can_read(),
    lambda: (lambda s: (s.state, s.tx_err, s.rx_err))(dev.can_state()),
    lambda: dev.i2c_write(0x50, [0x10, 7, 8, 9]),
    lambda: dev.i2c_transceive(0x50, [0x10], 3),
    lambda: dev.gpio_set_mode(0, vorn.GPIODir.OUTPUT, vorn.GPIOPull.NONE, True),
    lambda: dev.gpio_read(0),
    lambda: dev.pwm_write(0, 0.001, 0.002),
    lambda: dev.dac_write(1, 1234),
    lambda: dev.adc_read(1),
    lambda: dev.spi_transceive([1, 2, 3]),
    lambda: dev.uart_set_config(),
    lambda: dev.uart_write([0x41, 0x42]),
    lambda: dev.uart_read(8),
    lambda: dev.lin_set_mode(vorn.LINMode.COMMANDER),
    lambda: dev.lin_mode(),
    lambda: dev.lin_status(),
    lambda: dev.echo("after"),
]
for call in CALLS:
    try:
        print(repr(call()))
    except RuntimeError as e:
        print("error:", e)
"""

# (fault, parameters, the error the program shows, the recorded error kind or None)
FAULTS = [
    ("delay", {"seconds": 0.3, "periph_id": SPI}, None, None),                  # a slow answer
    ("late", {"seconds": 2.5, "periph_id": PWM}, "UART timeout", "timeout"),   # after the deadline
    ("drop", {"periph_id": ADC}, "UART timeout", "timeout"),
    ("status", {"code": -9, "periph_id": LIN, "periph_fn": 4}, "bad response -9", "bad response"),
    # Two bytes where lin_mode takes one: the device's answer is recorded and
    # the command refuses it again on replay.
    ("raw", {"data": "000002000102", "periph_id": LIN, "periph_fn": 3}, "unexpected payload length", None),
]


def run_program(port, *extra, env=None):
    child = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    child.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PROGRAM, port, *extra], capture_output=True,
                          text=True, env=child, timeout=90)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """(session path, the program's output) of one recording against the model."""
    path = str(tmp_path_factory.mktemp("session") / "session.jsonl")
    with SimProcess() as sim:
        for kind, params, _, _ in FAULTS:
            sim.fault(kind, **params)
        output = run_program(sim.port, env={"VORN_RECORD": path})
    return path, output


def test_the_recording_holds_every_exchange_and_its_fault(recorded):
    path, output = recorded
    for _, _, error, _ in FAULTS:
        if error:
            assert "error: " + error in output
    with open(path) as f:
        lines = [json.loads(line) for line in f]
    assert len(lines) == 2 + len(output)          # the limit queries, then one per call
    assert {line["device"] for line in lines} == {lines[0]["device"]}
    errors = [line["error"] for line in lines if "error" in line]
    assert [e["kind"] for e in errors] == [k for _, _, _, k in FAULTS if k]
    assert errors[-1] == {"kind": "bad response", "message": "bad response -9", "retcode": -9}
    write = lines[2 + 4]
    assert write["request"] == {"periph_id": 1, "periph_idx": 0, "periph_fn": 4,
                                "payload": "230100000000000003010203"}
    assert write["response"] == {"retcode": 0, "payload": ""}
    assert all(line["seconds"] >= 0 and line["time"] > 1e9 for line in lines)


def test_replay_gives_the_program_the_same_results_and_errors(recorded):
    path, output = recorded
    with SimProcess(replay=path) as sim:
        # Each opening of the port is served from the recording's start.
        assert run_program(sim.port) == output
        assert run_program(sim.port) == output
        progress = sim.replay_progress()
        assert sim.log() == []
    assert progress["difference"] is None
    assert progress["served"] == progress["total"] == 2 + len(output)


def test_a_changed_request_is_refused_and_reported_with_both_versions(recorded):
    path, output = recorded
    with SimProcess(replay=path) as sim:
        replayed = run_program(sim.port, "changed")
        log = sim.log()
        # The next opening starts afresh, drift forgotten.
        assert run_program(sim.port) == output
        assert sim.replay_progress()["difference"] is None
        sim.stop()
        stderr = sim.errors()
    # Up to the CAN write the session matches; from there on nothing does.
    assert replayed[:4] == output[:4]
    assert replayed[4:] == ["error: bad response %d" % DIFFERS] * (len(output) - 4)
    assert len(log) == 1
    assert "request 7 differs" in log[0]
    assert "expected: CAN[0] write [23 01 00 00 00 00 00 00 03 01 02 03]" in log[0]
    assert "received: CAN[0] write [23 01 00 00 00 00 00 00 03 01 02 04]" in log[0]
    assert log[0] in stderr


def record(tmp_path, body, env_name="VORN_RECORD"):
    path = tmp_path / "short.jsonl"
    with SimProcess() as sim:
        subprocess.run([sys.executable, "-c", "import sys, vorn\n"
                        "dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)\n" + body, sim.port],
                       check=True, env=dict(os.environ, **{env_name: str(path)}), timeout=60)
    return path


def test_the_replaying_fixture_passes_a_matching_test_and_fails_one_that_drifts_or_stops_short(tmp_path):
    session = record(tmp_path, "dev.echo('one'); dev.echo('two')")
    (tmp_path / "test_inner.py").write_text(textwrap.dedent("""
        from vorn_sim.testing import replaying_bridge

        bridge = replaying_bridge(%r)

        def test_same(bridge):
            assert bridge.echo("one") == "one"
            assert bridge.echo("two") == "two"

        def test_drifted(bridge):
            bridge.echo("one")
            bridge.echo("three")

        def test_short(bridge):
            bridge.echo("one")
        """ % str(session)))
    # One replay for a whole run: the two tests share the recording, in order.
    (tmp_path / "test_inner_session.py").write_text(textwrap.dedent("""
        from vorn_sim.testing import replaying_bridge

        whole = replaying_bridge(%r, scope="session")

        def test_first(whole):
            assert whole.echo("one") == "one"

        def test_second(whole):
            assert whole.echo("two") == "two"
        """ % str(session)))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(tmp_path)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    out = proc.stdout
    assert "1 failed, 4 passed, 2 errors" in out, out
    assert "expected: METADATA echo [74 77 6f]" in out and "received: METADATA echo [74 68 72 65 65]" in out
    assert "the test used 3 of the 4 recorded exchanges" in out


# Sessions vorn-sim refuses, with what it says: (case, file contents, device, message)
BAD_SESSIONS = [
    ("not_json", "{nope\n", None, "session.jsonl:1: not a recorded exchange"),
    ("no_request", '{"device": "a", "response": {"retcode": 0, "payload": ""}}\n', None,
     "session.jsonl:1: not a recorded exchange (KeyError"),
    ("field_too_wide", '{"device": "a", "request": {"periph_id": 70000, "periph_idx": 0, '
     '"periph_fn": 0, "payload": ""}, "response": {"retcode": 0, "payload": ""}}\n', None,
     "70000 is not a 16-bit header field"),
    ("empty", "\n", None, "holds no exchanges"),
    ("two_devices_unchosen", None, None, "holds 2 devices, choose one with --device: a, b"),
    ("unknown_device", None, "c", "holds no device 'c', only: a, b"),
]

TWO_DEVICES = "".join(
    json.dumps({"device": d, "request": {"periph_id": 0, "periph_idx": 0, "periph_fn": 0, "payload": ""},
                "response": {"retcode": 0, "payload": ""}}) + "\n" for d in "ab")


@pytest.mark.parametrize("text, device, message", [c[1:] for c in BAD_SESSIONS],
                         ids=[c[0] for c in BAD_SESSIONS])
def test_a_bad_session_is_refused_with_a_clear_message(tmp_path, text, device, message):
    path = tmp_path / "session.jsonl"
    path.write_text(TWO_DEVICES if text is None else text)
    cmd = [sys.executable, "-m", "vorn_sim", "--replay", str(path)] + (["--device", device] if device else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith("vorn-sim: ") and message in proc.stderr, proc.stderr
