"""Shared fixtures: a virtual device process and a `vorn.Device` on it."""
import os
import signal

import pytest

from vorn_sim.testing import SimProcess


def _sim_faults(sim):
    """Why the simulator behind a test cannot be trusted, or None.

    A simulator that died by itself (or logged anything) may have let the test
    pass on its way out. SIGKILL, which it cannot catch, only ever comes from
    outside: tests that kill it on purpose use that.
    """
    if sim.stopped():
        status = None                    # the test stopped it itself
    else:
        status = sim.stop()
    problems = []
    if status not in (None, 0, -signal.SIGKILL):
        problems.append("vorn-sim exited with status %s" % status)
    if sim.errors():
        problems.append("vorn-sim logged:\n" + sim.errors())
    return "; ".join(problems) or None


@pytest.fixture
def sim_factory():
    """sim_factory(**options) starts a simulator; all are stopped after the test,
    which fails if one of them died or logged an error meanwhile."""
    started = []

    def start(**options):
        sim = SimProcess(**options)
        started.append(sim)
        return sim

    yield start
    faults = [fault for fault in map(_sim_faults, started) if fault]
    if faults:
        pytest.fail("\n".join(faults), pytrace=False)


@pytest.fixture
def sim(sim_factory):
    return sim_factory()


@pytest.fixture
def dev(sim):
    import vorn  # imported here so the simulator's own tests run without the module

    return vorn.UARTInterface.get_device(sim.port, 115200)


@pytest.fixture
def adc(bridge):
    """`bridge` (a module's own fixture) with ADC channels whose readings name
    them: ADC idx reads DAC idx on the virtual bridges, so ADC 0 gives 1111
    and ADC 1 gives 2222, and an answer taken for another call's shows."""
    bridge.dac_write(0, 1111)
    bridge.dac_write(1, 2222)
    return bridge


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
