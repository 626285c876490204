"""Where a bridge is: on the exporter's USB, on its serial port, or served on TCP."""
import attr
from labgrid.factory import target_factory
from labgrid.resource.common import NetworkResource, Resource
from labgrid.resource.udev import USBResource


@target_factory.reg_resource
@attr.s(eq=False)
class VornUSBBridge(USBResource):
    """A bridge on USB, matched by udev as labgrid's other USB resources are
    (``match: {ID_PATH: ...}`` or ``{ID_SERIAL_SHORT: ...}``), so that it is
    available only while plugged in.

    Args:
        serial (str): the bridge's own serial identification (what
            ``vorn list`` shows), which picks it among the bridges on USB.
            Without it, the USB device's serial number (udev's
            ID_SERIAL_SHORT) is taken for it.
    """

    serial = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))

    def filter_match(self, device):
        # The bridge itself, not one of its interfaces or endpoints.
        return device.device_type == "usb_device" and super().filter_match(device)

    @property
    def bridge_serial(self):
        """The serial that names this bridge to vorn, or None when unknown."""
        if self.serial is not None:
            return self.serial
        device = self._get_usb_device()
        if device is None:
            return None
        return device.properties.get("ID_SERIAL_SHORT") or None


@target_factory.reg_resource
@attr.s(eq=False)
class VornSerialBridge(Resource):
    """A bridge on a serial port of this host.

    Args:
        port (str): the port, e.g. /dev/ttyACM0
        speed (int): its baud rate
    """

    port = attr.ib(validator=attr.validators.instance_of(str))
    speed = attr.ib(default=115200, validator=attr.validators.instance_of(int))


@target_factory.reg_resource
@attr.s(eq=False)
class NetworkVornBridge(NetworkResource):
    """A bridge served by vorn-serve on another host: what a client sees of an
    exported VornUSBBridge or VornSerialBridge while its place is acquired.

    Args:
        port (int): the TCP port vorn-serve listens on (None while not served)
        speed (int): the baud rate a client passes along (the far side owns the line)
        reason (str): why the bridge is not served, when it is not (its port
            does not exist, vorn-serve's last words, ...)
    """

    port = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    speed = attr.ib(default=115200, validator=attr.validators.instance_of(int))
    reason = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
