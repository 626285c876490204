"""The `vorn` command against the emulated USB bridges of tests/usb (real
libusb under umockdev). Runs only under tests/usb/with_sim.py (`make
test-usb`); the command inherits the preload and the testbed from here."""
import pytest

from test_cli import doc, failed, ok
from test_usb import MATCHING, restored, sim  # noqa: F401  (autouse fixture)

pytestmark = pytest.mark.usb

NO_PORTS = {"VORN_PORTS": ""}


def test_list_finds_every_emulated_bridge():
    bridges = doc("list", env=NO_PORTS)["bridges"]
    assert sorted(b["serial"] for b in bridges) == sorted(MATCHING)
    assert [b["device"] for b in bridges] == ["usb:%d" % i for i in range(len(MATCHING))]
    assert all(b["reach"] == ["--usb %d" % i, "--usb " + b["serial"]] for i, b in enumerate(bridges))
    text = ok("list", env=NO_PORTS)
    for i, b in enumerate(bridges):
        assert "usb:%d   %s" % (i, b["serial"]) in text
        assert "--usb %d | --usb %s" % (i, b["serial"]) in text


def test_every_way_of_naming_a_usb_bridge_reaches_it():
    for i, b in enumerate(doc("list", env=NO_PORTS)["bridges"]):
        serial = b["serial"]
        for args, env in [(["--usb=%d" % i], {}), (["--usb", str(i)], {}),
                          (["--usb", serial], {}), ([], {"VORN_DEVICE": "usb:" + serial}),
                          ([], {"VORN_DEVICE": "usb:%d" % i})]:
            assert doc("info", *args, env=env)["serial"] == serial, (args, env)


def test_commands_run_over_usb():
    assert doc("i2c", "scan", "--usb", "SIM-PLAIN")["found"] == [0x50]
    assert doc("--usb", "SIM-PLAIN", "spi", "xfer", "01:02")["data"] == [1, 2]
    # A bare --usb followed by the command's own number leaves it alone.
    assert doc("i2c", "read", "--usb=SIM-PLAIN", "0x50", "2")["data"] == [0xFF, 0xFF]


@pytest.mark.parametrize("args,says", [
    (["--usb"], "vorn: usb: 4 bridges on USB ("),
    (["--usb", "9"], "vorn: usb:9: USB bridge 9 requested, 4 found"),
    (["--usb", "NOPE"], "vorn: usb:NOPE: no USB bridge with serial 'NOPE'; found: "),
    ([], "vorn: 4 bridges found (usb:0 "),
])
def test_ambiguous_or_missing_usb_bridge(args, says):
    assert failed("info", *args, env=NO_PORTS).startswith(says)


def test_no_bridge_on_usb():
    for dev, iface in [("plain", 0), ("in-first", 0), ("multi", 8), ("multi", 9)]:
        sim("string", dev=dev, iface=iface, text="VORN USB2")
    assert failed("info", "--usb").startswith("vorn: usb: no vorn bridge found on USB")
    assert doc("list", env=NO_PORTS)["bridges"] == []
