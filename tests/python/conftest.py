"""Shared fixtures: a virtual device process and a `vorn.Device` on it."""
import pytest

from vorn_sim.testing import SimProcess


@pytest.fixture
def sim_factory():
    """sim_factory(**options) starts a simulator; all are stopped after the test."""
    started = []

    def start(**options):
        sim = SimProcess(**options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(sim_factory):
    return sim_factory()


@pytest.fixture
def dev(sim):
    import vorn  # imported here so the simulator's own tests run without the module

    return vorn.UARTInterface.get_device(sim.port, 115200)
