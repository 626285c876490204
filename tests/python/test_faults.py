"""A misbehaving serial device, through the real module and the virtual device:
each fault gives its documented error within its deadline, and the next call
on a healthy device is answered correctly. (Silence, late answers, bad
statuses and oversized announcements are covered in test_sim_vorn.py.)"""
import gc
import subprocess
import time

import pytest

vorn = pytest.importorskip("vorn")
LIN = vorn.InstID.LIN


def open_device(sim):
    return vorn.UARTInterface.get_device(sim.port, 115200)


# (name, fault, params, the call's error or None for success, seconds allowed)
GARBLED = [
    # 6 bytes of noise: the "header" carries status 0x3713.
    ("garbage", "raw", {"data": "1337deadbeef"}, "bad response 14099", 1.0),
    # Noise that reads as a good status announcing more than the limit.
    ("garbage_like_a_big_frame", "raw", {"data": "0000ffff0102"}, "bad response 0", 1.0),
    # Fewer payload bytes than announced, then nothing: the deadline ends it.
    ("truncated_frame", "wrong_length", {"delta": 3}, "UART timeout", 3.0),
    ("truncated_header", "raw", {"data": "0000"}, "UART timeout", 3.0),
    # More bytes than announced: the call takes its frame, the rest is stale.
    ("longer_than_announced", "wrong_length", {"extra": "00000200ffff"}, None, 1.0),
]


@pytest.mark.parametrize("fault, params, error, seconds",
                         [case[1:] for case in GARBLED], ids=[case[0] for case in GARBLED])
def test_garbled_answer_then_the_next_call_works(sim, dev, fault, params, error, seconds):
    sim.fault(fault, **params)
    start = time.monotonic()
    if error is None:
        assert dev.num_inst(LIN) == 1
    else:
        with pytest.raises(RuntimeError, match="^%s$" % error):
            dev.num_inst(LIN)
    assert time.monotonic() - start < seconds
    # Whatever the device left on the line is not taken for the next answer.
    assert dev.echo("next") == "next"
    assert dev.num_inst(LIN) == 1


def kill_later(pid, seconds):
    """SIGKILL for `pid` from another process: the module holds the interpreter
    lock while it waits for the device, so no thread of ours could do it."""
    return subprocess.Popen(["sh", "-c", "sleep %s; kill -9 %d" % (seconds, pid)])


# The device hangs up while the host waits: before answering at all, or
# half-way through its answer (the header and 2 payload bytes sent).
HANG_UPS = [
    ("before_answering", "delay", {"seconds": 5}),
    ("mid_payload", "split", {"sizes": [6], "gap": 5}),
]


@pytest.mark.parametrize("fault, params", [c[1:] for c in HANG_UPS], ids=[c[0] for c in HANG_UPS])
def test_device_hangs_up_mid_exchange(sim_factory, fault, params):
    sim = sim_factory()
    dev = open_device(sim)
    sim.fault(fault, **params)
    killer = kill_later(sim.pid, 0.3)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^read failed$"):
        dev.echo("are you there")
    assert time.monotonic() - start < 1.5, "the hang-up ends the wait, not the deadline"
    killer.wait()
    # The port is gone for good: the next call fails at once too.
    with pytest.raises(RuntimeError, match="^(read|write) failed$"):
        dev.echo("still there?")
    del dev
    gc.collect()
    # A healthy device afterwards works normally.
    assert open_device(sim_factory()).echo("fresh") == "fresh"
