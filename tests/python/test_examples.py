"""Every example and the demo run against the virtual device, so they never rot."""
from __future__ import annotations

import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What each example must print when talking to the virtual bridge.
EXPECTED = {
    "ex_metadata.py": ["serial: VORN-SIM-0001", "CAN: 2 instance(s)", "echo: are you there?"],
    "ex_can.py": ["CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,data={0xde,0xad,})",
                  "CANMessage(id=0x7df,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0x8)"],
    "ex_lin.py": ["read: LINMessage(id=0x21,type=enhanced,data={0x1,0x2,0x3,0x4,})",
                  "status: LINStatus(id=0x21,success=true)"],
    "ex_i2c.py": ["read back: b'Hi!'", "0x51: bad response"],
    "ex_spi.py": ["clocked in: 9f 00 00 00"],
    "ex_gpio.py": ["line 0 driven False reads False", "line 1 (input, pull-up) reads True"],
    "ex_pwm.py": ["PWM 0 set"],
    "ex_adc_dac.py": ["DAC 0 <- 1000, ADC 0 -> 1000"],
    "ex_uart.py": ["received: hello, world"],
    "ex_rack.py": ["VORN-SIM-0001: 50 CAN frames looped back", "4 of 4 bridges passed"],
}


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=ROOT, capture_output=True, text=True,
                          timeout=60)


EXAMPLES = sorted(p.name for p in (ROOT / "examples").glob("*.py"))


def test_every_example_is_covered():
    # ex_list_usb.py needs the emulated USB bus: test_usb.py runs it.
    assert set(EXAMPLES) - {"ex_list_usb.py"} == set(EXPECTED)


def test_no_example_shadows_a_module():
    # Python puts a script's own directory first on sys.path, so `python -m
    # can.logger` started in examples/ would import an examples/can.py.
    shadowing = [name for name in EXAMPLES if importlib.util.find_spec(name[:-3]) is not None]
    assert shadowing == []


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_takes_help_and_refuses_unknown_options(name):
    shown = run(f"examples/{name}", "--help")
    assert shown.returncode == 0 and "usage:" in shown.stdout, shown.stderr
    refused = run(f"examples/{name}", "--frobnicate")
    assert refused.returncode == 2
    assert "unrecognized arguments: --frobnicate" in refused.stderr


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_runs_against_the_virtual_device(name):
    result = run(f"examples/{name}")
    assert result.returncode == 0, result.stderr
    for line in EXPECTED[name]:
        assert line in result.stdout, result.stdout


def test_rack_example_reports_a_failing_bridge_and_goes_on(sim, tmp_path):
    missing = str(tmp_path / "missing")
    result = run("examples/ex_rack.py", "--port", missing, "--port", sim.port)
    assert result.returncode == 1, result.stderr
    assert f"{missing}: couldn't open COM port" in result.stdout
    assert f"{sim.port}: VORN-SIM-0001: 50 CAN frames looped back" in result.stdout
    assert "1 of 2 bridges passed" in result.stdout


@pytest.fixture(scope="module")
def demo_output() -> str:
    result = run("scripts/demo.py")
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_demo_shows_every_peripheral_kind(demo_output):
    for heading in ("Metadata", "CAN", "LIN", "I2C", "SPI", "GPIO, PWM, ADC, DAC",
                    "UART bridge", "A deliberate error"):
        assert f"\n{heading}" in demo_output
    assert "RuntimeError: data too long" in demo_output
    assert ("\nframe 0x100 by examples/bench.dbc: EngineData  EngineSpeed=1250.0 rpm  "
            "CoolantTemp=20 degC  Gear=D") in demo_output
    assert demo_output.rstrip().endswith("Done: every peripheral kind answered.")


def test_demo_prints_each_call_as_made(demo_output, dev):
    """Every call the demo prints, run as printed on a fresh virtual bridge,
    is accepted and gives what the demo showed."""
    import vorn

    spec = importlib.util.spec_from_file_location("demo", ROOT / "scripts" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    namespace = {name: getattr(vorn, name) for name in dir(vorn) if not name.startswith("_")}
    calls = [line.strip() for line in demo_output.splitlines() if line.startswith("  ")]
    assert "uart_write(list(b'ping'))" in calls
    for line in calls:
        code, arrow, shown = line.partition(" -> ")
        try:
            got = eval("dev." + code, dict(namespace, dev=dev))
        except RuntimeError as exc:
            assert f"RuntimeError: {exc}" == shown, line
            continue
        assert (demo.result_text(got) if arrow else got) == (shown if arrow else None), line


def test_demo_reports_a_port_it_cannot_open(tmp_path):
    result = run("scripts/demo.py", "--port", str(tmp_path / "missing"))
    assert result.returncode != 0
    assert "couldn't open COM port" in result.stderr
