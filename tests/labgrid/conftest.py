"""The loopback lab: a virtual bridge (vorn-sim, two CAN controllers wired
together), the emulated USB bridge SIM-PLAIN (under tests/usb/with_sim.py),
a labgrid coordinator and vorn's exporter serving both."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab import Lab  # noqa: E402

from vorn_sim.testing import SimProcess  # noqa: E402

# Set under tests/usb/with_sim.py; without it, tests marked usb are
# deselected (tests/conftest.py).
USB_SIM = os.environ.get("VORN_USB_SIM")
# The bridge of tests/usb/devices.json that the lab exports, found by udev
# through its place on the emulated bus.
USB_PATH, USB_SERIAL = "1-1", "SIM-PLAIN"


def exports_for(sim):
    exports = {"sim": {"VornSerialBridge": {"port": sim.port, "speed": 115200}}}
    if USB_SIM:
        exports["usb"] = {"VornUSBBridge": {"match": {"sys_name": USB_PATH}, "serial": USB_SERIAL}}
    return exports


@pytest.fixture
def lab_factory(tmp_path):
    """lab_factory() starts a virtual bridge, a coordinator and an exporter;
    returns (lab, sim). Everything is stopped after the test."""
    started = []

    def start():
        sim = SimProcess(can_wired=True)
        lab = Lab(tmp_path / ("lab%d" % len(started)))
        os.makedirs(lab.workdir)
        started.append((lab, sim))
        lab.start_coordinator()
        lab.start_exporter(exports_for(sim))
        return lab, sim

    yield start
    for lab, sim in reversed(started):
        lab.stop()
        sim.stop()


@pytest.fixture(scope="module")
def shared_lab(tmp_path_factory):
    """One lab for a whole test module."""
    sim = SimProcess(can_wired=True)
    lab = Lab(tmp_path_factory.mktemp("lab"))
    try:
        lab.start_coordinator()
        lab.start_exporter(exports_for(sim))
        yield lab, sim
    finally:
        lab.stop()
        sim.stop()

