"""Shared fixtures: a virtual device process and a `vorn.Device` on it."""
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
