"""Bridge names as every tool reads them (vorn_bridge.naming); what they open on
USB is tested in test_naming_usb.py, under the USB emulation."""
import pytest

from vorn_bridge import naming

# (name, kind, by, value, its canonical text)
PARSED = [
    ("/dev/ttyACM0", "port", None, "/dev/ttyACM0", "/dev/ttyACM0"),
    ("COM3", "port", None, "COM3", "COM3"),
    ("socket://127.0.0.1:5000", "port", None, "socket://127.0.0.1:5000", "socket://127.0.0.1:5000"),
    ("usb", "usb", None, "", "usb"),
    ("usb:0", "usb", "either", "0", "usb:0"),
    ("usb:12", "usb", "either", "12", "usb:12"),
    # Leading zeros are not how an index is written: a serial.
    ("usb:007", "usb", "serial", "007", "usb:007"),
    ("usb:VORN-0042", "usb", "serial", "VORN-0042", "usb:VORN-0042"),
    ("usb:index=3", "usb", "index", "3", "usb:index=3"),
    ("usb:index=007", "usb", "index", "7", "usb:index=7"),
    ("usb:serial=2", "usb", "serial", "2", "usb:serial=2"),
    ("usb:serial=VORN-0042", "usb", "serial", "VORN-0042", "usb:VORN-0042"),
    ("usb:serial=index=1", "usb", "serial", "index=1", "usb:serial=index=1"),
]


@pytest.mark.parametrize("text, kind, by, value, canonical", PARSED)
def test_parse(text, kind, by, value, canonical):
    name = naming.parse(text)
    assert (name.kind, name.by, name.value) == (kind, by, value)
    assert str(name) == canonical
    assert naming.parse(canonical) == name


@pytest.mark.parametrize("text, says", [
    ("", "no bridge named"),
    (None, "no bridge named"),
    (3, "no bridge named"),
    ("usb:", "'usb:' names no bridge"),
    ("usb:index=", "an index is a decimal number"),
    ("usb:index=x1", "an index is a decimal number"),
    ("usb:index=-1", "an index is a decimal number"),
    ("usb:serial=", "no serial given"),
])
def test_parse_refuses(text, says):
    with pytest.raises(naming.BadName, match=says):
        naming.parse(text)


def listing(*serials):
    return [naming.UsbBridge(n, serial, None, None) for n, serial in enumerate(serials)]


# A name stored for a bridge (the first listing, at `place`) and what it
# opens once bridges have come and gone (the second listing): the bridge of
# that serial, or nothing (None) when it is not plugged in.
STORED = {
    "digits_beyond_the_count": (("SIM-A", "5"), 1, "usb:serial=5", ("SIM-A", "B", "C", "D", "E", "D9", "5"), 6),
    "digits_alone": (("3",), 0, "usb:serial=3", ("A", "B", "C", "D9"), None),
    "digits_at_its_own_place": (("A", "1"), 1, "usb:serial=1", ("1", "B"), 0),
    "leading_zero_is_a_serial": (("007",), 0, "usb:007", ("A", "B", "C", "D", "E", "F", "G", "H"), None),
    "plain_serial": (("A", "VORN-0042"), 1, "usb:VORN-0042", ("VORN-0042",), 0),
    # No serial of its own: the place is all there is.
    "shared_serial": (("TWIN", "TWIN"), 1, "usb:1", ("TWIN", "TWIN"), 1),
    "unreadable_serial": (("A", None), 1, "usb:1", ("A", None), 1),
}


@pytest.mark.parametrize("now, place, stored, later, opens", STORED.values(), ids=STORED.keys())
def test_a_stored_name_opens_the_same_bridge_later(now, place, stored, later, opens):
    bridges = listing(*now)
    assert naming.stable_name(bridges[place], bridges) == stored
    assert stored in naming.names(bridges[place], bridges)
    bridges = listing(*later)
    if opens is None:
        with pytest.raises(naming.BadName):
            naming.select(naming.parse(stored), bridges)
    else:
        assert naming.select(naming.parse(stored), bridges) is bridges[opens]
