"""Bridge names moved to `vorn_bridge.naming`, which every vorn tool shares;
this name stays for one release so that code written against it keeps
working, with a DeprecationWarning."""
import warnings

from vorn_bridge.naming import (Ambiguous, BadName, Name, NoBridge, UsbBridge,  # noqa: F401
                                names, open_bridge, parse, readable_serial, select,
                                stable_name, usb_bridges)

warnings.warn("vorn_cli.naming is now vorn_bridge.naming", DeprecationWarning, stacklevel=2)
