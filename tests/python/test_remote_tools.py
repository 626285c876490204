"""What is built on a port name takes socket://HOST:PORT too: the vorn
command and VORN_DEVICE, a recorded session and its replay, python-can's
channel, and its logger and player side by side on one bridge."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("vorn")
can = pytest.importorskip("can")

from test_record_replay import FAULTS, run_program  # noqa: E402
from test_trace import child_env  # noqa: E402
from vorn_serve.testing import ServeProcess  # noqa: E402
from vorn_sim.testing import SimProcess  # noqa: E402

VORN = os.path.join(os.path.dirname(sys.executable), "vorn")


@pytest.fixture
def served(sim):
    with ServeProcess(port=sim.port) as server:
        yield server


@pytest.mark.parametrize("how", ["--port", "VORN_DEVICE"])
def test_the_vorn_command_reaches_a_served_bridge(served, how):
    args, env = ([VORN, "info", "--json", "--port", served.url], child_env()) if how == "--port" else \
        ([VORN, "info", "--json"], child_env(VORN_DEVICE=served.url))
    result = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["serial"] == "VORN-SIM-0001" and info["device"] == served.url


def test_a_trace_names_the_served_bridge(served):
    program = "import sys, vorn\nprint(vorn.UARTInterface.get_device(sys.argv[1], 115200).echo('hi'))"
    result = subprocess.run([sys.executable, "-c", program, served.url], capture_output=True, text=True,
                            env=child_env(VORN_TRACE="1"), timeout=60)
    assert result.stdout == "hi\n", result.stderr
    assert " %s METADATA echo [68 69] -> [68 69] (" % served.url in result.stderr


def test_a_remote_session_records_and_replays_like_a_local_one(tmp_path):
    path = str(tmp_path / "remote.jsonl")
    with SimProcess() as sim, ServeProcess(port=sim.port) as server:
        for kind, params, _, _ in FAULTS:
            sim.fault(kind, **params)
        output = run_program(server.url, env={"VORN_RECORD": path})
    with open(path) as f:
        lines = [json.loads(line) for line in f]
    assert {line["device"] for line in lines} == {server.url}
    assert len(lines) == 2 + len(output)
    for _, _, error, _ in FAULTS:
        if error:
            assert "error: " + error in output
    # Replayed on a port: the program sees what it saw through the server.
    with SimProcess(replay=path) as replay:
        assert run_program(replay.port) == output
        assert replay.replay_progress()["difference"] is None


def test_python_can_channel_with_controller_suffix(sim_factory):
    sim = sim_factory(can_wired=True)
    with ServeProcess(port=sim.port) as server, \
            can.Bus(interface="vorn", channel=server.url + "#0", bitrate=500000) as can0, \
            can.Bus(interface="vorn", channel=server.url, can_index=1, bitrate=500000) as can1:
        can0.send(can.Message(arbitration_id=0x321, data=[9, 8, 7], is_extended_id=False))
        got = can1.recv(timeout=2)
    assert got is not None and got.arbitration_id == 0x321 and list(got.data) == [9, 8, 7]


def test_logger_and_player_side_by_side_on_one_bridge(sim_factory, tmp_path):
    # CAN0 wired to CAN1: what the player sends on CAN0 the logger hears on CAN1.
    sim = sim_factory(can_wired=True)
    played = tmp_path / "played.asc"
    frames = [can.Message(timestamp=i * 0.01, arbitration_id=0x100 + i, data=[i, i + 1], is_extended_id=False)
              for i in range(20)]
    with can.ASCWriter(str(played)) as writer:
        for msg in frames:
            writer.on_message_received(msg)
    logged = tmp_path / "logged.asc"
    with ServeProcess(port=sim.port) as server:
        logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "vorn", "-c", server.url + "#1",
                                   "--bitrate", "500000", "-f", str(logged)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            time.sleep(1.5)     # the logger's bus is open before the first frame goes
            player = subprocess.run([sys.executable, "-m", "can.player", "-i", "vorn", "-c", server.url + "#0",
                                     "--bitrate", "500000", str(played)],
                                    capture_output=True, text=True, timeout=60)
            assert player.returncode == 0, player.stdout + player.stderr
            time.sleep(1.0)
            logger.send_signal(signal.SIGINT)
            output, _ = logger.communicate(timeout=20)
        finally:
            if logger.poll() is None:
                logger.kill()
                logger.wait()
    assert logger.returncode == 0, output
    got = [(m.arbitration_id, list(m.data)) for m in can.LogReader(str(logged))]
    assert got == [(m.arbitration_id, list(m.data)) for m in frames]
