"""Bridge names on USB, as the `vorn` command, python-can and vorn_sim.connect
read them: serials of digits, a serial equal to another bridge's index, two
bridges sharing a serial. Real libusb against the emulated bridges of
tests/usb; runs only under tests/usb/with_sim.py (`make test-usb`)."""
import argparse
import gc

import can
import pytest

import vorn
from test_cli import doc, failed
from test_usb import restored, sim  # noqa: F401  (autouse fixture)
from vorn_bridge import naming
from vorn_sim import connect

pytestmark = pytest.mark.usb

NO_PORTS = {"VORN_PORTS": ""}
# Each emulated bridge interface and the model it starts with.
ORIGINAL = {("plain", 0): dict(serial="SIM-PLAIN", req_max=512, resp_max=128),
            ("in-first", 0): dict(serial="SIM-IN-FIRST"),
            ("multi", 8): dict(serial="SIM-MULTI-8"),
            ("multi", 9): dict(serial="SIM-MULTI-9")}

# Serials by place in discovery order, and what each name opens there: the
# place of the bridge, or the start of the refusal.
LAYOUTS = {
    # A serial "2" on bridge 1, while bridge 2 is another; "9", which no
    # place fits, on bridge 0; "007" on bridge 3.
    "digits": (["9", "2", "SIM-C", "007"], [
        ("usb:2", "usb:2 fits 2 bridges: usb:index=1 (serial '2'), usb:index=2 (serial 'SIM-C'); "
                  "name one as usb:index=N or usb:serial=SERIAL"),
        ("usb:index=2", 2),
        ("usb:serial=2", 1),
        ("usb:1", 1),
        ("usb:007", 3),
        ("usb:serial=007", 3),
        ("usb:7", "USB bridge 7 requested, 4 found, and none has serial '7'"),
        ("usb:index=007", "USB bridge 7 requested, 4 found"),
        ("usb:SIM-C", 2),
        ("usb:9", 0),
        ("usb:serial=9", 0),
        ("usb", "4 bridges on USB (usb:index=0 (serial '9'), "),
    ]),
    # Bridges 0 and 2 share a serial; bridge 3's serial is bridge 0's index.
    "shared": (["TWIN", "SIM-B", "TWIN", "0"], [
        ("usb:TWIN", "usb:TWIN fits 2 bridges: usb:index=0 (serial 'TWIN'), usb:index=2 "
                     "(serial 'TWIN'); name one as usb:index=N"),
        ("usb:serial=TWIN", "usb:TWIN fits 2 bridges: "),
        ("usb:0", "usb:0 fits 2 bridges: usb:index=0 (serial 'TWIN'), usb:index=3 (serial '0')"),
        ("usb:index=0", 0),
        ("usb:serial=0", 3),
        ("usb:2", 2),
        ("usb:SIM-B", 1),
        ("usb:NONE", "no USB bridge with serial 'NONE'; found: usb:index=0 (serial 'TWIN'), "),
    ]),
}
# The names `vorn list` and python-can advertise for each bridge, by place.
ADVERTISED = {
    # Serials of digits by their explicit name, whether or not a place fits
    # them today.
    "digits": [["usb:0", "usb:serial=9"], ["usb:1", "usb:serial=2"], ["usb:index=2", "usb:SIM-C"],
               ["usb:3", "usb:007"]],
    "shared": [["usb:index=0"], ["usb:1", "usb:SIM-B"], ["usb:2"], ["usb:3", "usb:serial=0"]],
}


def discovery_order():
    serials = [d.serial() for d in vorn.USBInterface.list_devices()]
    gc.collect()
    where = {model["serial"]: key for key, model in ORIGINAL.items()}
    return [where[serial] for serial in serials]


@pytest.fixture(params=sorted(LAYOUTS))
def layout(request):
    """The bridges renamed by place; each also gets its place + 1 GPIO pins,
    which tells them apart where serials do not."""
    serials, cases = LAYOUTS[request.param]
    for place, key in enumerate(discovery_order()):
        sim("model", dev=key[0], iface=key[1],
            **dict(ORIGINAL[key], serial=serials[place], counts={"GPIO": place + 1}))
    return request.param, cases


def place_of(dev):
    return dev.num_inst(vorn.InstID.GPIO) - 1


def all_free():
    """Every bridge can be claimed again: nothing was left open."""
    found = len(vorn.USBInterface.list_devices())
    gc.collect()
    return found == 4


def test_names_open_their_bridge_or_are_refused(layout):
    _, cases = layout
    for text, expected in cases:
        if isinstance(expected, int):
            dev, description = naming.open_bridge(text)
            assert place_of(dev) == expected, text
            assert description.startswith("usb:%d serial " % expected)
            del dev
            with can.Bus(interface="vorn", channel=text, loopback=True) as bus:
                assert place_of(bus.device) == expected, text
        else:
            with pytest.raises(naming.BadName) as refused:
                naming.open_bridge(text)
            assert str(refused.value).startswith(expected), text
            with pytest.raises(can.CanInitializationError) as not_opened:
                can.Bus(interface="vorn", channel=text)
            assert str(not_opened.value) == str(refused.value)
        assert all_free(), text


def test_the_command_takes_the_same_names(layout):
    _, cases = layout
    for text, expected in cases:
        value = ["--usb=" + text[4:]] if text != "usb" else ["--usb"]
        if isinstance(expected, int):
            info = doc("info", *value, env=NO_PORTS)
            assert info["instances"]["GPIO"] - 1 == expected, text
            assert doc("info", env=dict(NO_PORTS, VORN_DEVICE=text))["instances"]["GPIO"] - 1 == expected
        else:
            assert failed("info", *value, env=NO_PORTS).startswith("vorn: %s: %s" % (text, expected))


def test_vorn_list_advertises_names_that_open_exactly_that_bridge(layout):
    name, _ = layout
    bridges = doc("list", env=NO_PORTS)["bridges"]
    assert [["usb:" + r[len("--usb "):] for r in b["reach"]] for b in bridges] == ADVERTISED[name]
    assert [b["device"] for b in bridges] == [names[0] for names in ADVERTISED[name]]
    for place, b in enumerate(bridges):
        for reach in b["reach"]:
            info = doc("info", *reach.split(" ", 1), env=NO_PORTS)
            assert info["instances"]["GPIO"] - 1 == place, reach


def test_detected_configs_open_exactly_their_bridge(layout):
    name, _ = layout
    configs = can.detect_available_configs("vorn")
    channels = [c["channel"] for c in configs if c["can_index"] == 0]
    # By serial where the serial names the bridge alone, else by place.
    assert channels == [names[-1] for names in ADVERTISED[name]]
    for place, config in enumerate(c for c in configs if c["can_index"] == 0):
        with can.Bus(**config, loopback=True) as bus:
            assert place_of(bus.device) == place
            # Offered again while open, under the same name.
            assert can.detect_available_configs("vorn") == configs
    assert all_free()


def test_vorn_sim_connect_keeps_only_the_bridge_it_uses(layout):
    args = argparse.Namespace(usb="usb:1", port=None, baud=115200)
    with connect.open_bridge(args) as dev:
        # The other three are free meanwhile.
        assert len(vorn.USBInterface.list_devices()) == 3
        gc.collect()
        assert place_of(dev) == 1
    del dev
    assert all_free()
    parser = argparse.ArgumentParser()
    connect.add_arguments(parser)
    assert [parser.parse_args(words).usb for words in (["--usb"], ["--usb", "1"], ["--usb=serial=2"])] \
        == ["usb", "usb:1", "usb:serial=2"]
    with pytest.raises(SystemExit, match="^4 bridges on USB"):
        with connect.open_bridge(parser.parse_args(["--usb"])):
            pass
    assert all_free()


def test_without_libusb_at_hand_bridges_are_placed_by_discovery_order(monkeypatch):
    # Where ctypes cannot load libusb (another system, an unusual wheel), the
    # bridges have no known place on the bus; names still work, and a bridge
    # this process holds keeps its place in the count.
    from vorn_bridge import usbids
    monkeypatch.setattr(usbids, "_load", lambda: None)
    serials = [b.serial for b in naming.usb_bridges()]
    gc.collect()
    with can.Bus(interface="vorn", channel="usb:1", loopback=True) as held:
        assert held.device.serial() == serials[1]
        listing = naming.usb_bridges(tuple(vorn_can_bridges()))
        assert [(b.serial, b.held, b.identity) for b in listing] == [
            (s, n == 1, None) for n, s in enumerate(serials)]
        del listing
        with can.Bus(interface="vorn", channel="usb:1", can_index=1, loopback=True) as joined:
            assert joined.device is held.device
    assert all_free()


def vorn_can_bridges():
    import vorn_can
    return [b for b in vorn_can._bridges.values() if b.key[0] == "usb"]
