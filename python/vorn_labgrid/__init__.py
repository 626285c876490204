"""vorn bridges in a labgrid lab: resources, drivers and an exporter.

Name the package in an environment file's ``imports`` to make its resources
and drivers known to labgrid (labgrid-client, the pytest plugin, Environment)::

    imports:
      - vorn_labgrid

Resources: `VornUSBBridge`, `VornSerialBridge` (a bridge on the exporter's
host) and `NetworkVornBridge` (what clients see of them: a bridge served by
vorn-serve). Drivers: `VornBridgeDriver` (``driver.device`` is a
`vorn.Device`), `VornDigitalOutputDriver` (labgrid's DigitalOutputProtocol on
one GPIO pin), `VornCANDriver` (a python-can bus on one CAN controller) and
`VornSpiFlashDriver` (labgrid's BootstrapProtocol: load() writes an image to
the SPI flash on the bridge's bus).
The exporter that serves the local resources is ``vorn-labgrid-exporter``.
"""
from .resource import NetworkVornBridge, VornSerialBridge, VornUSBBridge
from .driver import VornBridgeDriver, VornCANDriver, VornDigitalOutputDriver
from .flash import VornSpiFlashDriver

__all__ = ["NetworkVornBridge", "VornBridgeDriver", "VornCANDriver", "VornDigitalOutputDriver",
           "VornSerialBridge", "VornSpiFlashDriver", "VornUSBBridge"]
