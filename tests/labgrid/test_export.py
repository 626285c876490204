"""vorn's exporter class on its own, in this process: what it does with
vorn-serve as the place is acquired and released, as the bridge comes and
goes, and where vorn-serve listens. (tests/labgrid/test_lab.py runs it in a
real exporter against a coordinator.)"""
import logging
import os
import re
import socket
import struct
import time

import pytest

import vorn
from conftest import USB_PATH, USB_SERIAL
from test_lab import SIM_SERIAL, wait_for
from vorn_labgrid.export import VornBridgeExport
from vorn_sim.testing import SimProcess

POLL = 0.25     # how often labgrid's exporter polls its resources


@pytest.fixture
def export():
    """export(cls, **params) -> a VornBridgeExport as the exporter makes it
    from an exports file entry; released after the test."""
    made = []

    def make(cls, host="127.0.0.1", isolated=False, **params):
        made.append(VornBridgeExport({"cls": cls, "params": params}, host=host, proxy_required=isolated))
        made[-1].poll()
        return made[-1]

    yield make
    for e in made:
        if e.acquired:
            e.release()


def polled_until(e, what, probe, timeout=30):
    """Polls the export as the exporter does until probe(e) holds."""
    def step():
        e.poll()
        return probe(e)
    return wait_for(what, step, timeout)


def serial_at(host, port):
    return vorn.UARTInterface.get_device("socket://%s:%d" % (host, port), 115200).serial()


@pytest.mark.parametrize("params, isolated, reach, refused", [
    ({}, False, "127.0.0.2", None),                                  # all addresses
    ({"listen": "127.0.0.1"}, False, "127.0.0.1", "127.0.0.2"),      # narrowed
    ({}, True, "127.0.0.1", "127.0.0.2"),                            # reached over SSH only
], ids=["default", "listen", "isolated"])
def test_where_vorn_serve_listens(export, caplog, params, isolated, reach, refused):
    caplog.set_level(logging.INFO)
    with SimProcess() as sim:
        e = export("VornSerialBridge", isolated=isolated, port=sim.port, **params)
        e.acquire("bench")
        bound = "0.0.0.0" if reach == "127.0.0.2" else "127.0.0.1"
        assert "listens on %s:%d" % (bound, e.port) in caplog.text
        assert serial_at(reach, e.port) == SIM_SERIAL
        if refused:
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection((refused, e.port), timeout=5)
        e.release()


def test_a_port_that_is_not_there_is_unavailable_with_its_reason(export, tmp_path):
    link = tmp_path / "ttyBENCH"
    e = export("VornSerialBridge", port=str(link))
    assert not e.avail and e.params["reason"] == "%s does not exist (unplugged?)" % link
    # Acquired meanwhile, it is served once it is there.
    e.acquire("bench")
    assert not e.broken and e.params["port"] is None
    with SimProcess(link=str(link)) as sim:
        polled_until(e, "the bridge served", lambda e: e.avail and e.params["port"])
        assert e.params["reason"] is None
        assert serial_at("127.0.0.1", e.port) == SIM_SERIAL
        e.release()
        assert e.params["port"] is None


def test_vorn_serve_that_cannot_start_is_tried_again_with_a_back_off(export, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    link = tmp_path / "ttyBENCH"
    link.symlink_to(tmp_path)               # there, but no serial port
    e = export("VornSerialBridge", port=str(link))
    e.acquire("bench")
    assert not e.broken and e.avail
    reason = "vorn-serve exited with status 1: %s: couldn't open COM port: Is a directory" % link
    assert e.params["reason"].startswith(reason)
    polled_until(e, "three tries", lambda e: caplog.text.count("starting it again") == 3)
    waits = [line.rsplit(" in ", 1)[1] for line in caplog.text.splitlines() if "starting it again" in line]
    assert waits == ["0.5 s", "1.0 s", "2.0 s"]
    # The bridge plugged in under that name is served at the next try.
    with SimProcess(args=["--serial", "BENCH-2"]) as sim:
        os.unlink(link)
        link.symlink_to(sim.port)
        polled_until(e, "the bridge served", lambda e: e.params["port"], timeout=10)
        assert serial_at("127.0.0.1", e.port) == "BENCH-2"
        assert e.params["reason"] is None
        e.release()


@pytest.mark.parametrize("seen_unplugged", [True, False], ids=["seen-unplugged", "replugged-at-once"])
def test_serial_bridge_replugged_under_the_same_name_is_served_anew(export, tmp_path, seen_unplugged):
    link = str(tmp_path / "ttyBENCH")
    old = SimProcess(link=link, serial="OLD")
    try:
        e = export("VornSerialBridge", port=link)
        e.acquire("bench")
        old_port = e.port
        assert serial_at("127.0.0.1", old_port) == "OLD"
        if seen_unplugged:
            old.stop()
            e.poll()
            assert (e.avail, e.params["port"]) == (False, None)
            assert e.params["reason"] == "%s does not exist (unplugged?)" % link
        with SimProcess(link=link, serial="NEW"):
            old.stop()
            port = polled_until(e, "the bridge served anew",
                                lambda e: e.avail and e.port not in (None, old_port) and e.port)
            assert serial_at("127.0.0.1", port) == "NEW"
            e.release()
    finally:
        old.stop()


def test_vorn_serve_killed_is_started_again_and_logged(export, caplog):
    caplog.set_level(logging.INFO)
    with SimProcess() as sim:
        e = export("VornSerialBridge", port=sim.port)
        e.acquire("bench")
        first = e.child
        first.kill()
        polled_until(e, "vorn-serve started again", lambda e: e.child not in (None, first))
        assert "vorn-serve exited with status -9; starting it again in 0.5 s" in caplog.text
        assert serial_at("127.0.0.1", e.port) == SIM_SERIAL
        e.release()
        assert e.child is None and e.params["reason"] is None


GPIO_READ = struct.pack("<4H", 3, 0, 2, 0)      # GPIO 0: read


def usb_fault(**fields):
    from with_sim import control

    reply = control(os.environ["VORN_USB_SIM"], "fault", dev="plain", **fields)
    assert "error" not in reply, reply


@pytest.fixture
def usb_served(export, caplog):
    """The emulated USB bridge exported and acquired, the log captured."""
    caplog.set_level(logging.INFO)
    e = export("VornUSBBridge", match={"sys_name": USB_PATH}, serial=USB_SERIAL)
    e.acquire("bench")
    return e


@pytest.mark.usb
# labgrid's USBResource.path asks pyudev in a way it deprecates.
@pytest.mark.filterwarnings("ignore:Will be removed in 1.0:DeprecationWarning")
def test_release_lets_vorn_serve_finish_a_resynchronising_usb_exchange(usb_served, caplog):
    e = usb_served
    with socket.create_connection(("127.0.0.1", e.port), timeout=20) as client:
        # A lost answer puts vorn-serve's link out of step ...
        usb_fault(kind="drop")
        client.sendall(GPIO_READ)
        time.sleep(3.5)
        # ... so the next request waits for the echo that resynchronises it,
        # then for its own answer: late both, and released meanwhile.
        usb_fault(kind="delay", seconds=2.9, count=2)
        client.sendall(GPIO_READ)
        time.sleep(0.3)
        e.release()
    # vorn-serve ended by itself once the exchange was over, not killed in it.
    assert "still running" not in caplog.text
    assert "stopped vorn-serve for USB bridge %s (status 0)" % USB_SERIAL in caplog.text


@pytest.mark.usb
@pytest.mark.filterwarnings("ignore:Will be removed in 1.0:DeprecationWarning")
def test_vorn_serve_that_finds_its_usb_bridge_gone_is_started_again(usb_served, caplog):
    # The transfers fail as for an unplugged device: vorn-serve ends, saying
    # so; the device is still there, so a new vorn-serve serves it.
    e = usb_served
    first = e.child
    usb_fault(kind="in_error", errno="ENODEV")
    with pytest.raises(RuntimeError):
        serial_at("127.0.0.1", e.port)
    polled_until(e, "vorn-serve started again", lambda e: e.child not in (None, first))
    assert first.returncode > 0
    assert re.search(r"USB bridge %s: vorn-serve exited with status %d: the bridge .* is gone .*; "
                     r"starting it again in 0\.5 s" % (USB_SERIAL, first.returncode), caplog.text), caplog.text
    assert serial_at("127.0.0.1", e.port) == USB_SERIAL
    e.release()
