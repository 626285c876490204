"""vorn-serve in front of an emulated USB bridge (tests/usb): the same
results through socket:// as on the bridge itself, and the bridge released
when the server stops. Runs under tests/usb/with_sim.py (make test-usb); the
server inherits the emulation from this interpreter."""
import signal

import pytest

import vorn
from test_remote import EVERY_KIND, outcome
from test_usb import pytestmark, restored, sim  # noqa: F401  (usb mark, autouse fixture)
from vorn_serve.testing import ServeProcess


def local_plain():
    found = [d for d in vorn.USBInterface.list_devices() if d.serial() == "SIM-PLAIN"]
    assert found, "SIM-PLAIN is claimed by someone else"
    return found[0]


def every_kind(dev):
    return [outcome(lambda: call(dev)) for _, call in EVERY_KIND]


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_every_kind_through_the_server_as_on_the_bridge(stop):
    with ServeProcess(usb="SIM-PLAIN") as server:
        remote = vorn.UARTInterface.get_device(server.url, 115200)
        assert remote.serial() == "SIM-PLAIN"
        through = every_kind(remote)
        del remote
        # The server holds the bridge: a local discovery skips it.
        assert "SIM-PLAIN" not in [d.serial() for d in vorn.USBInterface.list_devices()]
        assert server.stop(stop) == 0
    sim("restore")
    assert every_kind(local_plain()) == through


def test_server_names_what_it_cannot_find():
    with pytest.raises(RuntimeError, match="no USB bridge with serial 'NOPE'|NOPE"):
        ServeProcess(usb="NOPE")


def test_an_unplugged_bridge_ends_the_server_with_its_own_status():
    with ServeProcess(usb="SIM-PLAIN") as server:
        remote = vorn.UARTInterface.get_device(server.url, 115200)
        assert remote.echo("x") == "x"
        sim("unplug", dev="plain")
        with pytest.raises(RuntimeError, match="^(read|write) failed$") as info:
            remote.echo("y")
        assert isinstance(info.value.__cause__, (ConnectionResetError, BrokenPipeError))
        assert server.proc.wait(10) == 3
        gone = [line for line in server.log().splitlines() if "gone" in line or "the bridge:" in line]
        assert len(gone) == 1 and gone[0].startswith("vorn-serve: the bridge usb ")
        assert "LIBUSB_ERROR_NO_DEVICE" in gone[0] and gone[0].endswith("): stopped")
