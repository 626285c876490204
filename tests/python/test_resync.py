"""A late answer never becomes another call's result (serial, against vorn-sim).

After an exchange that failed, the host sends an echo of a fresh random token
before its next request and drops everything up to that echo's answer. The
virtual bridge answers in order, as a real one does: a late answer comes out
ahead of the answers to the requests that followed it.
"""
import time

import pytest

from vorn_sim.model import ADC, METADATA, REQ_HEADER, encode_request

vorn = pytest.importorskip("vorn")

LATE = 2.3   # past the host's 2 s deadline, with room for a loaded machine
ECHO_FN = 2


@pytest.fixture
def bridge(dev):
    return dev


def is_probe(frame):
    kind, idx, fn, n = REQ_HEADER.unpack_from(frame)
    return (kind, idx, fn, n) == (METADATA, 0, ECHO_FN, 8) and len(frame) == REQ_HEADER.size + 8


@pytest.mark.parametrize("pause", [0.5, 0.0], ids=["arrives_before_next_request", "arrives_during_next_request"])
def test_next_call_returns_its_own_value(sim, adc, pause):
    sim.fault("late", seconds=LATE, periph_id=ADC)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        adc.adc_read(0)
    assert time.monotonic() - start < LATE
    time.sleep(pause)
    sim.clear()
    assert adc.adc_read(1) == 2222
    probe, request = sim.requests()
    assert is_probe(probe)
    assert request == encode_request(ADC, 1, 0)
    # In step again: one request, one answer.
    sim.clear()
    assert adc.adc_read(0) == 1111
    assert sim.requests() == [encode_request(ADC, 0, 0)]


def test_two_late_answers_in_a_row(sim, adc):
    sim.fault("late", seconds=LATE, periph_id=ADC, count=2)
    for idx in (0, 1):
        with pytest.raises(RuntimeError, match="^UART timeout$"):
            adc.adc_read(idx)
    assert adc.adc_read(0) == 1111
    assert adc.adc_read(1) == 2222
    probes = [frame for frame in sim.requests() if is_probe(frame)]
    assert len(probes) == 2 and probes[0] != probes[1], "each resync has a token of its own"


@pytest.mark.parametrize("echo_fault", [
    dict(kind="drop"),
    dict(kind="late", seconds=LATE),
    dict(kind="status", code=-5),
], ids=lambda fault: fault["kind"])
def test_a_failed_resync_fails_the_call_and_the_next_one_resyncs_again(sim, adc, echo_fault):
    sim.fault("drop", periph_id=ADC)
    sim.fault(periph_id=METADATA, periph_fn=ECHO_FN, **echo_fault)
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        adc.adc_read(0)
    sim.clear()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^UART timeout$") as err:
        adc.adc_read(1)
    assert 2.0 <= time.monotonic() - start < 3.0
    assert isinstance(err.value.__cause__, TimeoutError), repr(err.value.__cause__)
    assert "resynchronises" in str(err.value.__cause__)
    [probe] = sim.requests()
    assert is_probe(probe), "the caller's request never went out"
    assert adc.adc_read(1) == 2222
