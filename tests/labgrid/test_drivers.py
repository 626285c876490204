"""The drivers on bridges of the client's own host (no coordinator): a
virtual bridge on its pty, the emulated USB bridge found by udev, and what
they say when they cannot work."""
import gc

import pytest
import yaml
from labgrid import Environment
from labgrid.binding import StateError
from labgrid.driver.exception import ExecutionError

from conftest import USB_PATH, USB_SERIAL
from vorn_sim.testing import SimProcess


@pytest.fixture
def make_target(tmp_path):
    """make_target(resources, drivers) -> a Target of a new environment file
    that imports vorn_labgrid; cleaned up after the test."""
    envs = []

    def make(resources, drivers, images=None):
        path = tmp_path / ("env%d.yaml" % len(envs))
        path.write_text(yaml.safe_dump({"targets": {"main": {"resources": resources, "drivers": drivers}},
                                        "imports": ["vorn_labgrid"], "images": images or {}}))
        envs.append(Environment(str(path)))
        return envs[-1].get_target("main")

    yield make
    for env in envs:
        env.cleanup()
    gc.collect()


def test_local_serial_bridge_gpio_and_can(make_target):
    import can

    with SimProcess(can_wired=True) as sim:
        target = make_target({"VornSerialBridge": {"port": sim.port, "speed": 115200}}, [
            {"VornBridgeDriver": {}},
            {"VornDigitalOutputDriver": {"pin": 4, "invert": True}},
            {"VornCANDriver": {"name": "can0", "index": 0, "bitrate": 250000}},
            {"VornCANDriver": {"name": "can1", "index": 1, "bitrate": 250000}},
        ])
        bridge = target.get_driver("VornBridgeDriver")
        assert bridge.port_name == sim.port
        assert bridge.device.serial() == "VORN-SIM-0001"
        pin = target.get_driver("DigitalOutputProtocol")
        pin.set(False)
        assert sim.state()["gpio"][4] == {"dir": 1, "pull": 0, "latch": True, "level": 1}
        assert pin.get() is False

        can_drivers = [target.get_driver("VornCANDriver", name=name) for name in ("can0", "can1")]
        can0, can1 = (driver.bus for driver in can_drivers)
        can1.send(can.Message(arbitration_id=0x1ABCDEF, data=[9] * 8, is_extended_id=True))
        got = can0.recv(timeout=5)
        assert got is not None and (got.arbitration_id, got.is_extended_id) == (0x1ABCDEF, True)

        # The buses shut down; the bridge driver's connection stays open.
        for driver in can_drivers:
            target.deactivate(driver)
        assert bridge.device.serial() == "VORN-SIM-0001"
        # Deactivating the bridge lets the port go.
        target.deactivate(bridge)
        del can0, can1, got
        gc.collect()
        import vorn
        assert vorn.UARTInterface.get_device(sim.port, 115200).serial() == "VORN-SIM-0001"


def test_a_driver_not_active_says_so(make_target):
    with SimProcess() as sim:
        target = make_target({"VornSerialBridge": {"port": sim.port}}, [
            {"VornBridgeDriver": {}}, {"VornCANDriver": {}}])
        bridge = target.get_driver("VornBridgeDriver", activate=False)
        with pytest.raises(StateError, match="has not been activated"):
            bridge.device
        with pytest.raises(StateError, match="has not been activated"):
            target.get_driver("VornCANDriver", activate=False).bus


@pytest.mark.parametrize("reason, says", [
    (None, "is not being served: is its place acquired, its exporter running?"),
    ("vorn-serve exited with status 1: /dev/ttyACM0: couldn't open COM port",
     "is not being served: vorn-serve exited with status 1: /dev/ttyACM0: couldn't open COM port"),
], ids=["unknown", "from-the-exporter"])
def test_a_network_bridge_not_served_says_why(make_target, reason, says):
    target = make_target({"NetworkVornBridge": {"host": "127.0.0.1", "port": None, "reason": reason}},
                         [{"VornBridgeDriver": {}}])
    with pytest.raises(ExecutionError) as caught:
        target.get_driver("VornBridgeDriver")
    assert str(caught.value).endswith(says)


def test_a_serial_port_that_is_not_there(make_target, tmp_path):
    target = make_target({"VornSerialBridge": {"port": str(tmp_path / "ttyNONE")}},
                         [{"VornBridgeDriver": {}}])
    with pytest.raises(RuntimeError, match="couldn't open COM port") as caught:
        target.get_driver("VornBridgeDriver")
    assert isinstance(caught.value.__cause__, FileNotFoundError)


@pytest.mark.usb
@pytest.mark.parametrize("serial, error", [
    (USB_SERIAL, None),
    ("SIM-ELSEWHERE", r"no USB bridge with serial 'SIM-ELSEWHERE'; found: .*'SIM-PLAIN'"),
    (None, "has no serial to find it by"),      # the emulated device has no USB serial number
])
def test_local_usb_bridge_found_by_udev(make_target, serial, error):
    import vorn

    resource = {"match": {"sys_name": USB_PATH}}
    if serial:
        resource["serial"] = serial
    target = make_target({"VornUSBBridge": resource}, [{"VornBridgeDriver": {}}])
    if error:
        with pytest.raises(ExecutionError, match=error):
            target.get_driver("VornBridgeDriver")
    else:
        driver = target.get_driver("VornBridgeDriver")
        assert driver.port_name == "usb:" + USB_SERIAL
        assert driver.device.serial() == USB_SERIAL
        target.deactivate(driver)
    gc.collect()
    # Every bridge looked at is free again.
    assert USB_SERIAL in [d.serial() for d in vorn.USBInterface.list_devices()]


def test_spi_flash_driver_loads_an_image_at_its_offset(make_target, tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(range(256)) * 40 + b"end")
    with SimProcess(spi_flash="1M") as sim:
        sim.part_memory("spi_flash", 0x10000, data=b"\x00" * 0x10000)
        target = make_target({"VornSerialBridge": {"port": sim.port}},
                             [{"VornBridgeDriver": {}},
                              {"VornSpiFlashDriver": {"image": "fw", "offset": 0x10800}}],
                             images={"fw": str(image)})
        loader = target.get_driver("BootstrapProtocol")
        summary = loader.load()
        assert summary["verified"] and summary["sectors_erased"] == 4
        assert sim.part_memory("spi_flash", 0x10800, 10243) == image.read_bytes()
        assert sim.part_memory("spi_flash", 0x10000, 0x800) == b"\x00" * 0x800    # kept
        image.write_bytes(b"\xff" * 10)         # sets bits: its sector must be erased
        sim.part("spi_flash", wel_stuck=True)
        with pytest.raises(ExecutionError, match=r"fw.bin: SPI flash on SPI 0: write enable did not latch "
                                                 r"before erasing the 4 KiB at 0x010000"):
            loader.load(str(image))
