"""What every test directory shares."""
import os


# Tests marked `usb` talk to the emulated USB devices, which exist only under
# tests/usb/with_sim.py (make test-usb, make test-faults-usb). Elsewhere they
# are deselected, not skipped: they have not been left out of the run.
USB_SIM = os.environ.get("VORN_USB_SIM")


def pytest_report_header(config):
    if not USB_SIM:
        return "tests marked usb deselected: they run under tests/usb/with_sim.py (make test-usb)"
    return None


def pytest_collection_modifyitems(config, items):
    if USB_SIM:
        return
    usb = [item for item in items if item.get_closest_marker("usb")]
    if usb:
        config.hook.pytest_deselected(items=usb)
        items[:] = [item for item in items if not item.get_closest_marker("usb")]
