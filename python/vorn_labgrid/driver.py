"""Drivers on a vorn bridge: the bridge itself, a GPIO pin as a digital
output, a CAN controller as a python-can bus."""
import attr
from labgrid.binding import BindingState, StateError
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import DigitalOutputProtocol
from labgrid.step import step
from labgrid.util.proxy import proxymanager
from vorn_bridge import naming

from .resource import NetworkVornBridge, VornSerialBridge, VornUSBBridge


def socket_port_name(host, port):
    """The vorn port name of a bridge served on TCP."""
    if ":" in host and not host.startswith("["):
        host = "[%s]" % host            # an IPv6 address
    return "socket://%s:%d" % (host, port)


@target_factory.reg_driver
@attr.s(eq=False)
class VornBridgeDriver(Driver):
    """The bridge as a `vorn.Device` (``driver.device``): opened on
    activation, let go on deactivation.

    A NetworkVornBridge is reached through labgrid's proxy manager, so an
    exporter in isolated mode (or LG_PROXY) is reached over SSH forwarding.
    """

    bindings = {"bridge": {"VornUSBBridge", "VornSerialBridge", "NetworkVornBridge"}}

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._device = None
        self.port_name = None

    def on_activate(self):
        import vorn

        bridge = self.bridge
        if isinstance(bridge, VornUSBBridge):
            serial = bridge.bridge_serial
            if serial is None:
                raise ExecutionError("%s has no serial to find it by: give it `serial`" % bridge)
            # The name every vorn tool reads as this serial, even one of digits.
            name = naming.Name("usb", serial, "serial")
            self.port_name = name.text
            try:
                self._device, _ = naming.open_bridge(name)
            except naming.BadName as e:
                raise ExecutionError(str(e)) from None
            return
        if isinstance(bridge, NetworkVornBridge):
            if bridge.port is None:
                raise ExecutionError("%s is not being served: %s" % (
                    bridge, bridge.reason or "is its place acquired, its exporter running?"))
            host, port = proxymanager.get_host_and_port(bridge)
            self.port_name = socket_port_name(host, port)
        else:
            assert isinstance(bridge, VornSerialBridge)
            self.port_name = bridge.port
        self._device = vorn.UARTInterface.get_device(self.port_name, bridge.speed)

    def on_deactivate(self):
        # The last reference closes the port or releases the USB interface;
        # a caller that kept `device` keeps it open until it lets go too.
        self._device = None

    @property
    def device(self):
        """The open `vorn.Device`."""
        if self.state is not BindingState.active or self._device is None:
            raise StateError("%s has not been activated: activate it before using its device" % self)
        return self._device

    def get_export_vars(self):
        return {"port": self.port_name or ""}


@target_factory.reg_driver
@attr.s(eq=False)
class VornDigitalOutputDriver(Driver, DigitalOutputProtocol):
    """One GPIO pin of the bridge as labgrid's digital output, so that
    DigitalOutputPowerDriver and DigitalOutputResetDriver work on it.

    Args:
        pin (int): the GPIO instance
        invert (bool): the output is active low (set(True) drives the pin low)

    The pin is made a push-pull output, at the level asked for, by the
    first set() after activation; until then it is left as it is.
    """

    bindings = {"bridge": "VornBridgeDriver"}
    pin = attr.ib(validator=attr.validators.instance_of(int))
    invert = attr.ib(default=False, validator=attr.validators.instance_of(bool))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._configured = False

    def on_activate(self):
        self._configured = False

    @Driver.check_active
    @step(args=["status"])
    def set(self, status):
        import vorn

        level = bool(status) != self.invert
        device = self.bridge.device
        if self._configured:
            device.gpio_write(self.pin, level)
        else:
            # One exchange that both makes it an output and sets its level,
            # so the pin never shows a level nobody asked for.
            device.gpio_set_mode(self.pin, vorn.GPIODir.OUTPUT, vorn.GPIOPull.NONE, level)
            self._configured = True

    @Driver.check_active
    @step(result=True)
    def get(self):
        return self.bridge.device.gpio_read(self.pin) != self.invert


@target_factory.reg_driver
@attr.s(eq=False)
class VornCANDriver(Driver):
    """One CAN controller of the bridge as a python-can bus (``driver.bus``),
    through vorn_can on the bridge driver's connection.

    Args:
        index (int): the controller, 0 for CAN0
        bitrate (int): nominal bit rate in bit/s
        data_bitrate (int): CAN FD data-phase bit rate (the nominal one if not given)
        fd (bool): open for CAN FD
    """

    bindings = {"bridge": "VornBridgeDriver"}
    index = attr.ib(default=0, validator=attr.validators.instance_of(int))
    bitrate = attr.ib(default=500000, validator=attr.validators.instance_of(int))
    data_bitrate = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    fd = attr.ib(default=False, validator=attr.validators.instance_of(bool))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._bus = None

    def on_activate(self):
        from vorn_can import VornBus

        self._bus = VornBus(self.bridge.port_name, device=self.bridge.device, can_index=self.index,
                            bitrate=self.bitrate, data_bitrate=self.data_bitrate, fd=self.fd)

    def on_deactivate(self):
        bus, self._bus = self._bus, None
        if bus is not None:
            bus.shutdown()

    @property
    def bus(self):
        """The `can.BusABC` of the controller."""
        if self.state is not BindingState.active or self._bus is None:
            raise StateError("%s has not been activated: activate it before using its bus" % self)
        return self._bus
