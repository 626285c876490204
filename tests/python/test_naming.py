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
