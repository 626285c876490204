"""labgrid's own pytest plugin against the loopback lab: a test module that
uses its `target` fixture, run by pytest as a lab's user would run it."""
import subprocess
import sys

from conftest import SIM_MATCH
from test_lab import SIM_SERIAL, bench_targets

BENCH_TESTS = '''
import pytest


@pytest.fixture
def bridge(target):
    return target.get_driver("VornBridgeDriver").device


def test_bridge_answers(bridge):
    assert bridge.serial() == "%s"


def test_power_on_drives_the_pin(target):
    target.get_driver("PowerProtocol").on()
    assert target.get_driver("DigitalOutputProtocol", name="power-pin").get() is True
''' % SIM_SERIAL


def test_target_fixture_of_labgrids_pytest_plugin(rig, tmp_path):
    lab, sim = rig.lab, rig.sim
    place = "bench-plugin"
    lab.create_place(place, SIM_MATCH)
    try:
        lab.client("acquire", place=place)
        env_file = lab.env_file(place, bench_targets(place))
        (tmp_path / "pytest.ini").write_text("[pytest]\n")
        (tmp_path / "test_bench.py").write_text(BENCH_TESTS)
        # Its own configuration, so the plugin (deselected in the project's
        # own runs) is loaded as in any lab.
        result = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--lg-env", env_file,
             "test_bench.py"],
            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=120)
        assert result.returncode == 0, result.stdout
        assert "2 passed" in result.stdout
        assert sim.state()["gpio"][2]["level"] == 1
    finally:
        lab.client("release", place=place, check=False)
        lab.client("delete", place=place)
