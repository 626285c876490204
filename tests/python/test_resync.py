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


@pytest.fixture(params=["port", "served"])
def link(request, sim):
    """The virtual bridge on its own port, and through vorn-serve, whose
    serial exchange with it is then the one that resyncs."""
    if request.param == "port":
        yield vorn.UARTInterface.get_device(sim.port, 115200)
        return
    from vorn_serve.testing import ServeProcess
    with ServeProcess(port=sim.port) as server:
        yield vorn.UARTInterface.get_device(server.url, 115200)


# The device answers the echo of the resync, then sends more in the same
# write: what follows the echo's answer is as stale as anything before it.
@pytest.mark.parametrize("after_echo", [
    dict(kind="duplicate"),
    dict(kind="wrong_length", extra=b"\x05\x00\x00\x00"),    # reads as a refusal
], ids=["copy", "noise"])
def test_what_follows_the_echos_answer_never_answers_the_caller(sim, link, after_echo):
    # An answer that announces more than resp_max_size puts the link out of step.
    sim.fault("wrong_length", payload_len=link.resp_max_size() + 1, periph_id=ADC)
    with pytest.raises(RuntimeError, match="^bad response 0$"):
        link.adc_read(0)
    sim.fault(periph_id=METADATA, periph_fn=ECHO_FN, **after_echo)
    assert link.echo("own text") == "own text"
    assert link.echo("and again") == "and again"
