"""vorn bridges in a labgrid lab on loopback: a real coordinator, vorn's
exporter serving a virtual bridge (and the emulated USB bridge), clients
through an Environment and through labgrid-client."""
import gc
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest
from labgrid import Environment
from labgrid.resource.remote import RemotePlaceManager

from conftest import SIM_MATCH, USB_MATCH, USB_SERIAL
from lab import children_of, command_line
from vorn_sim.testing import SimProcess
from with_sim import control

SIM_SERIAL = "VORN-SIM-0001"
GPIO = 3
POWER_PIN, RESET_PIN = 2, 5


def gpio_requests(sim):
    """(fn, idx, payload) of each GPIO request the bridge received, in order."""
    found = []
    for frame in sim.requests():
        periph_id, idx, fn, _ = struct.unpack_from("<4H", frame)
        if periph_id == GPIO:
            found.append((fn, idx, frame[8:]))
    return found


def bench_targets(place):
    """A target on the place: the bridge, a power switch and a reset line on
    GPIO pins (the reset line active low), and both CAN controllers."""
    return {"main": {
        "resources": {"RemotePlace": {"name": place}},
        "drivers": [
            {"VornBridgeDriver": {}},
            {"VornDigitalOutputDriver": {"name": "power-pin", "pin": POWER_PIN}},
            {"VornDigitalOutputDriver": {"name": "reset-pin", "pin": RESET_PIN, "invert": True}},
            {"DigitalOutputPowerDriver": {"bindings": {"output": "power-pin"}, "delay": 0.3}},
            {"DigitalOutputResetDriver": {"bindings": {"output": "reset-pin"}, "delay": 0.1}},
            {"VornCANDriver": {"name": "can0", "index": 0}},
            {"VornCANDriver": {"name": "can1", "index": 1}},
        ]}}


def environment(lab, place, targets):
    """An Environment on the lab for `targets`. labgrid keeps one connection
    to the coordinator per process, which learns of places that others
    created only when it syncs."""
    manager = RemotePlaceManager.get()
    if manager.session is not None:
        manager.loop.run_until_complete(manager.session.sync_with_coordinator())
    return Environment(lab.env_file(place, targets))


def vorn_serve_pids(lab, exporter="lab"):
    """vorn-serve processes an exporter runs."""
    return [pid for pid in children_of(lab.exporters[exporter].pid)
            if any(part.endswith(b"vorn-serve") for part in command_line(pid))]


def wait_for(what, probe, timeout=60):
    """probe()'s first true value; fails when there is none within `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        assert time.monotonic() < deadline, "no %s within %d s" % (what, timeout)
        time.sleep(0.2)


def serial_on(port):
    """The serial of the bridge served on `port`, read by a new client."""
    import vorn

    return vorn.UARTInterface.get_device("socket://127.0.0.1:%d" % port, 115200).serial()


def wait_gone(lab, exporter, pid, timeout=30):
    wait_for("vorn-serve %d gone" % pid, lambda: pid not in children_of(lab.exporters[exporter].pid), timeout)


def served(lab, place):
    """(avail, port) of the place's NetworkVornBridge, from the coordinator:
    the TCP port it is served on, None when not served."""
    out = lab.client("show", place=place).stdout
    for line in out.splitlines():
        if "'port':" in line:
            value = line.split("'port':", 1)[1].split(",")[0].strip(" }")
            return "'avail': True" in out, None if value == "None" else int(value)
    raise AssertionError("no port in:\n" + out)


def served_port(lab, place):
    return served(lab, place)[1]


@pytest.fixture
def place(rig, request):
    """A new place holding the virtual bridge, acquired; released after."""
    lab = rig.lab
    name = "bench-" + request.node.name.replace("_", "-")
    lab.create_place(name, SIM_MATCH)
    lab.client("acquire", place=name)
    yield name
    lab.client("release", place=name, check=False)
    lab.client("delete", place=name)


@pytest.fixture
def target(rig, place):
    env = environment(rig.lab, place, bench_targets(place))
    yield env.get_target("main")
    env.cleanup()
    gc.collect()


def test_bridge_device_and_gpio_output_through_an_environment(rig, target):
    sim = rig.sim
    bridge = target.get_driver("VornBridgeDriver")
    assert bridge.device.serial() == SIM_SERIAL
    assert bridge.port_name.startswith("socket://127.0.0.1:")

    power = target.get_driver("DigitalOutputProtocol", name="power-pin")
    reset = target.get_driver("DigitalOutputProtocol", name="reset-pin")
    for status in (True, False, True):
        power.set(status)
        assert sim.state()["gpio"][POWER_PIN]["level"] == status
        assert power.get() is status
    reset.set(True)                     # active low: asserted means driven low
    assert sim.state()["gpio"][RESET_PIN]["level"] == 0
    assert reset.get() is True
    reset.set(False)
    assert sim.state()["gpio"][RESET_PIN]["level"] == 1


def test_power_cycle_and_reset_through_labgrids_own_drivers(rig, target):
    sim = rig.sim
    power = target.get_driver("PowerProtocol")
    reset = target.get_driver("ResetProtocol")
    power.on()
    sim.clear()
    power.cycle()
    reset.reset()
    # Made an output once at activation's first set, then plain writes: off,
    # on after the driver's delay; the reset line asserted (low), then released.
    assert gpio_requests(sim) == [(1, POWER_PIN, b"\x00"), (1, POWER_PIN, b"\x01"),
                                  (0, RESET_PIN, bytes([1, 0, 0])), (1, RESET_PIN, b"\x01")]
    assert power.get() is True


def test_can_frame_from_one_controller_to_the_other(target):
    import can

    can0 = target.get_driver("VornCANDriver", name="can0")
    can1 = target.get_driver("VornCANDriver", name="can1")
    assert can0.bus.channel_info.endswith("CAN0")
    can0.bus.send(can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False))
    got = can1.bus.recv(timeout=5)
    assert got is not None, "nothing arrived on CAN1"
    assert (got.arbitration_id, bytes(got.data)) == (0x123, b"\x01\x02\x03")
    # Both buses run on the bridge driver's one connection.
    assert can0.bus.device is can1.bus.device is target.get_driver("VornBridgeDriver").device


def test_image_written_to_the_spi_flash_through_the_served_bridge(rig, place, tmp_path):
    image = tmp_path / "boot.img"
    image.write_bytes(bytes(range(7, 250)) * 300)
    targets = {"main": {"resources": {"RemotePlace": {"name": place}},
                        "drivers": [{"VornBridgeDriver": {}},
                                    {"VornSpiFlashDriver": {"offset": 0x20100}}]}}
    env = environment(rig.lab, place, targets)
    try:
        loader = env.get_target("main").get_driver("BootstrapProtocol")
        assert loader.load(str(image))["verified"]
        assert rig.sim.part_memory("spi_flash", 0x20100, len(image.read_bytes())) == image.read_bytes()
    finally:
        env.cleanup()
        gc.collect()


def test_labgrid_client_io_and_power(rig, place):
    lab, sim = rig.lab, rig.sim
    env_file = lab.env_file(place + "-cli", bench_targets(place))

    def client(*args):
        return lab.client(*args, env_file=env_file).stdout

    client("io", "high", "power-pin")
    assert sim.state()["gpio"][POWER_PIN]["level"] == 1
    assert "is high" in client("io", "get", "power-pin")
    client("io", "low", "power-pin")
    assert sim.state()["gpio"][POWER_PIN]["level"] == 0
    assert "is low" in client("io", "get", "power-pin")

    client("power", "on")
    assert sim.state()["gpio"][POWER_PIN]["level"] == 1
    client("power", "off")
    assert sim.state()["gpio"][POWER_PIN]["level"] == 0
    assert "is off" in client("power", "get")
    sim.clear()
    client("power", "cycle")
    # Each labgrid-client call is a new connection: the first set makes the
    # pin an output at the level asked for.
    assert gpio_requests(sim) == [(0, POWER_PIN, bytes([1, 0, 0])), (1, POWER_PIN, b"\x01")]
    assert sim.state()["gpio"][POWER_PIN]["level"] == 1


def test_release_stops_vorn_serve(rig):
    lab = rig.lab
    place = "bench-release"
    lab.create_place(place, SIM_MATCH)
    try:
        assert served_port(lab, place) is None and not vorn_serve_pids(lab)
        lab.client("acquire", place=place)
        port = served_port(lab, place)
        assert port is not None
        [pid] = vorn_serve_pids(lab)
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

        lab.client("release", place=place)
        wait_gone(lab, "lab", pid)
        assert served_port(lab, place) is None
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
    finally:
        lab.client("release", place=place, check=False)
        lab.client("delete", place=place)


def test_vorn_serve_that_dies_is_started_again(rig, place):
    lab = rig.lab
    [pid] = vorn_serve_pids(lab)
    os.kill(pid, signal.SIGKILL)
    wait_gone(lab, "lab", pid)
    wait_for("vorn-serve started again", lambda: vorn_serve_pids(lab), 30)
    port = wait_for("the new port announced", lambda: served_port(lab, place), 30)
    assert serial_on(port) == SIM_SERIAL


def test_a_second_place_cannot_acquire_the_same_bridge(rig, place):
    lab = rig.lab
    other = "bench-other"
    lab.create_place(other, SIM_MATCH)
    try:
        result = lab.client("acquire", place=other, check=False)
        assert result.returncode != 0
        assert "already acquired by place '%s'" % place in result.stdout
        assert len(vorn_serve_pids(lab)) == 1
    finally:
        lab.client("delete", place=other)


def usb_serials(rig):
    """The bridges a new program finds on the emulated USB bus (one that is
    claimed, by vorn-serve, is not found)."""
    result = subprocess.run(
        [sys.executable, "-c", "import vorn; print(*(d.serial() for d in vorn.USBInterface.list_devices()))"],
        env=dict(os.environ, **rig.usb_env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True, timeout=60)
    assert result.returncode == 0, result.stdout
    return result.stdout.split()


def test_usb_bridge_served_while_acquired(rig):
    lab = rig.lab
    place = "bench-usb"
    lab.create_place(place, USB_MATCH)
    try:
        assert USB_SERIAL in usb_serials(rig)
        lab.client("acquire", place=place)
        env = environment(lab, place, {"main": {
            "resources": {"RemotePlace": {"name": place}},
            "drivers": {"VornBridgeDriver": {}}}})
        try:
            device = env.get_target("main").get_driver("VornBridgeDriver").device
            assert device.serial() == USB_SERIAL
            del device
        finally:
            env.cleanup()
        # vorn-serve holds the bridge while the place is acquired ...
        assert USB_SERIAL not in usb_serials(rig)
        [pid] = vorn_serve_pids(lab, "lab-usb")
        argv = command_line(pid)
        usb = argv.index(b"--usb")
        assert argv[usb + 1] == b"serial=" + USB_SERIAL.encode()
        lab.client("release", place=place)
        # ... and lets it go on release.
        wait_gone(lab, "lab-usb", pid)
        assert USB_SERIAL in usb_serials(rig)
    finally:
        lab.client("release", place=place, check=False)
        lab.client("delete", place=place)


def usb_sim(rig, op, **fields):
    """Asks the lab's USB simulator (tests/usb/usbsim.py) for `op`."""
    reply = control(rig.usb_env["VORN_USB_SIM"], op, **fields)
    assert "error" not in reply, reply
    return reply


def holds(pid, node):
    """Whether process `pid` has the device node open (the testbed's file for it)."""
    fds = "/proc/%d/fd" % pid
    try:
        return any(os.readlink(os.path.join(fds, fd)).endswith(node) for fd in os.listdir(fds))
    except OSError:
        return False    # gone meanwhile


@pytest.mark.parametrize("seen_unplugged", [True, False], ids=["seen-unplugged", "replugged-at-once"])
def test_usb_bridge_unplugged_and_plugged_in_again_while_acquired(rig, seen_unplugged):
    lab = rig.lab
    place = "bench-usb-replug"
    lab.create_place(place, USB_MATCH)
    try:
        lab.client("acquire", place=place)
        old_port = wait_for("port", lambda: served_port(lab, place))
        [old_pid] = vorn_serve_pids(lab, "lab-usb")
        assert serial_on(old_port) == USB_SERIAL

        usb_sim(rig, "unplug", dev="plain")
        if seen_unplugged:
            # vorn-serve is stopped, the resource unavailable.
            wait_gone(lab, "lab-usb", old_pid)
            wait_for("unavailable resource", lambda: served(lab, place) == (False, None))
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", old_port), timeout=5)
        # Plugged in again, at a new device node: whether or not the exporter
        # saw it gone, vorn-serve is started anew on that node.
        node = usb_sim(rig, "plug", dev="plain")["node"]
        wait_gone(lab, "lab-usb", old_pid)
        [pid] = wait_for("vorn-serve on " + node,
                         lambda: [p for p in vorn_serve_pids(lab, "lab-usb") if holds(p, node)])

        def served_anew():
            avail, port = served(lab, place)
            return avail and port not in (None, old_port) and port

        assert serial_on(wait_for("the bridge served anew", served_anew)) == USB_SERIAL
        lab.client("release", place=place)
        wait_gone(lab, "lab-usb", pid)
    finally:
        try:
            lab.client("release", place=place, check=False)
            lab.client("delete", place=place)
        finally:
            usb_sim(rig, "restore")     # the bridge back at its first node, for the tests after


def test_exporter_killed_under_a_client_gives_errors_not_hangs(rig):
    lab = rig.lab
    with SimProcess() as sim:
        # An exporter of its own, on the same coordinator (the client's
        # connection to the coordinator is one per process).
        lab.start_exporter({"doomed": {"VornSerialBridge": {"port": sim.port}}}, name="lab-doomed")
        place = "bench-killed"
        lab.create_place(place, "lab-doomed/doomed/NetworkVornBridge")
        lab.client("acquire", place=place)
        [serve_pid] = vorn_serve_pids(lab, "lab-doomed")
        env = environment(lab, place, bench_targets(place))
        try:
            bridge = env.get_target("main").get_driver("VornBridgeDriver")
            assert bridge.device.serial() == SIM_SERIAL

            lab.exporters["lab-doomed"].proc.kill()
            lab.exporters["lab-doomed"].proc.wait()
            # vorn-serve goes with it, so the open connection fails within
            # these few seconds instead of working on or waiting.
            with pytest.raises(RuntimeError) as failed:
                for _ in range(200):
                    bridge.device.serial()
                    time.sleep(0.1)
            assert str(failed.value) in ("read failed", "write failed"), failed.value
            assert isinstance(failed.value.__cause__, OSError)
            wait_for("vorn-serve gone with its exporter",
                     lambda: not os.path.exists("/proc/%d" % serve_pid) or is_zombie(serve_pid), 30)
        finally:
            env.cleanup()
        # A new client: the bridge is gone from the place, which it says
        # (lab.client's time limit stands for "not a hang").
        result = lab.client("io", "get", "power-pin", env_file=env.config_file, check=False)
        assert result.returncode != 0
        assert "Traceback" not in result.stdout, result.stdout
        lab.client("release", place=place)
        lab.client("delete", place=place)


def is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


def test_a_bridge_that_is_not_there_says_why(rig, tmp_path):
    lab = rig.lab
    link = tmp_path / "ttyGONE"
    lab.start_exporter({"gone": {"VornSerialBridge": {"port": str(link)}}}, name="lab-gone")
    place = "bench-gone"
    lab.create_place(place, "lab-gone/gone/NetworkVornBridge")
    try:
        # The place can be held while its bridge is away ...
        lab.client("acquire", place=place)
        # (pprint cuts a long string into pieces over several lines.)
        shown = re.sub(r"'\n\s*'", "", lab.client("show", place=place).stdout)
        why = "%s does not exist (unplugged?)" % link
        assert "'avail': False" in shown and why in shown, shown
        # ... and whoever tries to use it is told why it cannot.
        used = lab.client("io", "get", "power-pin", check=False,
                          env_file=lab.env_file(place, bench_targets(place)))
        assert used.returncode != 0 and why in used.stdout, used.stdout
        assert "Traceback" not in used.stdout, used.stdout
    finally:
        lab.client("release", place=place, check=False)
        lab.client("delete", place=place)
