"""The serial port as the operating system sees it, through the real module:
writes to a peer that stops reading, a forked child, and the reasons behind
failed system calls."""
import gc
import os
import signal
import time

import pytest

vorn = pytest.importorskip("vorn")


def open_device(sim):
    return vorn.UARTInterface.get_device(sim.port, 115200)


def test_write_to_a_stopped_peer_fails_instead_of_blocking(sim_factory):
    """A frame larger than the pty's buffer to a peer that reads nothing."""
    sim = sim_factory(req_max=65535)
    dev = open_device(sim)
    os.kill(sim.pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^write failed$") as failure:
            dev.custom([0xA5] * 65535)
        took = time.monotonic() - start
    finally:
        os.kill(sim.pid, signal.SIGCONT)
    print("stalled write failed after %.3f s" % took)
    # The pty may free a little buffer space late, without waking the writer:
    # those bytes are progress and restart the 2 s once.
    assert 2.0 <= took < 6.5
    assert isinstance(failure.value.__cause__, TimeoutError)
    assert failure.value.__cause__.filename == sim.port
    # The peer holds the cut frame; a new host on the port starts clean.
    del dev
    gc.collect()
    assert open_device(sim).echo("again") == "again"
