"""The python-can interface over USB, through real libusb against the emulated
bridges of tests/usb/devices.json (run by tests/usb/with_sim.py, `make test-usb`)."""
import gc

import can
import pytest

import vorn
from test_usb import MATCHING, pytestmark, restored, sim  # noqa: F401  (skip mark, autouse fixture)


def _plain_position():
    serials = [d.serial() for d in vorn.USBInterface.list_devices()]
    gc.collect()                         # the listed Devices let go of their interfaces
    return serials.index("SIM-PLAIN")


@pytest.fixture
def wired_plain():
    """SIM-PLAIN with its CAN controllers wired to one bus."""
    sim("model", dev="plain", iface=0, serial="SIM-PLAIN", req_max=512, resp_max=128,
        can_wired=True)


def test_two_controllers_of_one_bridge_over_usb(wired_plain):
    position = _plain_position()
    with can.Bus(interface="vorn", channel="usb:SIM-PLAIN", fd=True) as can0, \
            can.Bus(interface="vorn", channel=f"usb:{position}", can_index=1, fd=True) as can1:
        assert can0.device is can1.device
        sent = can.Message(arbitration_id=0x1ABCDE, data=list(range(64)), is_fd=True,
                           bitrate_switch=True)
        can0.send(sent)
        got = can1.recv(timeout=1)
        assert sent.equals(got, timestamp_delta=None, check_channel=False, check_direction=False)
        can1.send(can.Message(arbitration_id=0x22, data=[2], is_extended_id=False))
        assert can0.recv(timeout=1).arbitration_id == 0x22
    # Released with the last bus: discovery finds every bridge again.
    gc.collect()
    assert {d.serial() for d in vorn.USBInterface.list_devices()} == MATCHING


CHANNELS = [
    ("by_position", lambda: f"usb:{_plain_position()}"),
    ("by_serial", lambda: "usb:SIM-PLAIN"),
]


@pytest.mark.parametrize("channel", [c[1] for c in CHANNELS], ids=[c[0] for c in CHANNELS])
def test_usb_channels_name_one_bridge(channel):
    with can.Bus(interface="vorn", channel=channel(), loopback=True) as bus:
        assert bus.device.serial() == "SIM-PLAIN"
        bus.send(can.Message(arbitration_id=0x7, data=[7], is_extended_id=False))
        assert bus.recv(timeout=1).arbitration_id == 0x7


@pytest.mark.parametrize("channel, message", [
    ("usb:99", "USB bridge 99 requested, 4 found, and none has serial '99'; found: usb:index=0 "),
    ("usb:NO-SUCH-BRIDGE", "no USB bridge with serial 'NO-SUCH-BRIDGE'; found: usb:index=0 "),
])
def test_unknown_usb_bridge_frees_the_others(channel, message):
    try:
        can.Bus(interface="vorn", channel=channel)
    except can.CanInitializationError as exc:
        assert str(exc).startswith(message)
        # Inside the except block: every bridge listed on the way is free again.
        assert {d.serial() for d in vorn.USBInterface.list_devices()} == MATCHING
    else:
        pytest.fail("opened an unknown bridge")


def test_detected_configs_name_every_controller_and_open():
    expected = [{"interface": "vorn", "channel": f"usb:{serial}", "can_index": n}
                for serial in sorted(MATCHING) for n in range(2)]
    configs = can.detect_available_configs("vorn")
    assert sorted(configs, key=lambda c: (c["channel"], c["can_index"])) == expected
    # A bridge this program has open is still offered, and its place kept.
    with can.Bus(interface="vorn", channel="usb:SIM-MULTI-9", can_index=1, loopback=True):
        assert can.detect_available_configs("vorn") == configs
        with can.Bus(**configs[0], loopback=True) as first:
            assert first.device.serial() == configs[0]["channel"][4:]


def test_bridges_sharing_a_serial_are_kept_apart():
    # SIM-PLAIN and SIM-IN-FIRST both report TWIN; GPIO counts tell them apart.
    places = {}
    for dev, gpio in [("plain", 1), ("in-first", 2)]:
        model = dict(req_max=512, resp_max=128) if dev == "plain" else {}
        sim("model", dev=dev, iface=0, serial="TWIN", counts={"GPIO": gpio}, **model)
    for n, found in enumerate(vorn.USBInterface.list_devices()):
        if found.serial() == "TWIN":
            places[found.num_inst(vorn.InstID.GPIO)] = n
    del found
    gc.collect()
    a = can.Bus(interface="vorn", channel=f"usb:{places[1]}", loopback=True)
    b = can.Bus(interface="vorn", channel=f"usb:{places[2]}", loopback=True)
    try:
        assert a.device is not b.device
        assert (a.device.num_inst(vorn.InstID.GPIO), b.device.num_inst(vorn.InstID.GPIO)) == (1, 2)
        a.shutdown()
        # b's bridge is still known by where it is: a bus on its other
        # controller joins it.
        with can.Bus(interface="vorn", channel=f"usb:{places[2]}", can_index=1, loopback=True) as c:
            assert c.device is b.device
    finally:
        a.shutdown()
        b.shutdown()
    assert {d.serial() for d in vorn.USBInterface.list_devices()} == {"TWIN", "SIM-MULTI-8", "SIM-MULTI-9"}
    assert len(vorn.USBInterface.list_devices()) == 4
