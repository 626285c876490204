"""The loopback lab: a coordinator; vorn's exporter `lab` serving a virtual
bridge (vorn-sim, two CAN controllers wired together); vorn's exporter
`lab-usb` serving the emulated USB bridge SIM-PLAIN.

The USB exporter runs under umockdev's preload with a USB simulator of the
lab's own (tests/usb). Nothing else does: under the preload a pty cannot be
opened as a serial port, so a process never has both kinds of bridge.
"""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "usb"))
from lab import Lab  # noqa: E402
from with_sim import start_simulator  # noqa: E402

from vorn_sim.testing import SimProcess  # noqa: E402

# The bridge of tests/usb/devices.json that the lab exports, found by udev
# through its place on the emulated bus.
USB_PATH, USB_SERIAL = "1-1", "SIM-PLAIN"
SIM_MATCH, USB_MATCH = "lab/sim/NetworkVornBridge", "lab-usb/usb/NetworkVornBridge"


class LabRig:
    """A running lab: `lab` (the coordinator, clients), `sim` (the virtual
    bridge), `usb_env` (what makes a process see the emulated USB bridge)."""

    def __init__(self, workdir):
        self.sim = SimProcess(can_wired=True, spi_flash="1M")
        self.lab = Lab(workdir)
        self.usb_sim = None
        try:
            self.usb_sim, self.usb_env = start_simulator()
            self.lab.start_coordinator()
            self.lab.start_exporter(
                {"sim": {"VornSerialBridge": {"port": self.sim.port, "speed": 115200}}}, name="lab")
            self.lab.start_exporter(
                {"usb": {"VornUSBBridge": {"match": {"sys_name": USB_PATH}, "serial": USB_SERIAL}}},
                name="lab-usb", env=dict(os.environ, **self.usb_env))
        except BaseException:
            self.stop()
            raise

    def stop(self):
        # The USB simulator last: a host under the preload dies without it.
        self.lab.stop()
        self.sim.stop()
        if self.usb_sim is not None:
            self.usb_sim.terminate()
            self.usb_sim.wait(10)
            self.usb_sim.stdout.close()


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    """One lab for a whole test module."""
    rig = LabRig(tmp_path_factory.mktemp("lab"))
    yield rig
    rig.stop()


def pytest_collection_modifyitems(items):
    # Every labgrid-client call is a new Python process that loads gRPC:
    # seconds each, many more on a busy machine. The time limits that stand
    # for "not a hang" are on each call (lab.CLIENT_TIMEOUT).
    for item in items:
        if str(item.path).startswith(HERE + os.sep):
            item.add_marker(pytest.mark.timeout(900))
