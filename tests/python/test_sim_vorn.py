"""The real `vorn` module over the serial transport against the virtual device."""
import gc
import time

import pytest

from vorn_sim.model import DEFAULT_COUNTS, encode_request

vorn = pytest.importorskip("vorn")
pytestmark = pytest.mark.skipif(not hasattr(vorn, "UARTInterface"),
                                reason="this build of vorn has no serial transport yet")

NUM_INST_LIN = encode_request(0, 0, 1, b"\x09\x00")


def open_device(sim):
    return vorn.UARTInterface.get_device(sim.port, 115200)


def test_open_asks_for_the_limits_first(sim):
    dev = open_device(sim)
    assert sim.requests() == [encode_request(0, 0, 3), encode_request(0, 0, 4)]
    assert (dev.req_max_size(), dev.resp_max_size()) == (512, 512)


def test_metadata(dev):
    assert dev.serial() == "VORN-SIM-0001"
    for member in vorn.InstID.__members__.values():
        assert dev.num_inst(member) == DEFAULT_COUNTS.get(member.value, 1)
    assert dev.echo("hello \x01 world") == "hello \x01 world"
    assert dev.custom(list(range(256)) * 2) == list(range(256)) * 2
    assert dev.custom([]) == []


@pytest.mark.parametrize("limits, accepted", [
    ({"req_max": 128, "resp_max": 128}, True),
    ({"req_max": 127}, False),
    ({"resp_max": 127}, False),
])
def test_limits_below_128_are_refused(sim_factory, limits, accepted):
    sim = sim_factory(**limits)
    if accepted:
        assert open_device(sim).req_max_size() == 128
        return
    with pytest.raises(RuntimeError, match="^maximum packet size too small$"):
        open_device(sim)
    gc.collect()
    sim.set(req_max=512, resp_max=512)
    assert open_device(sim).serial() == "VORN-SIM-0001", "the port was closed again"


def test_unanswered_request_times_out_then_the_next_call_works(sim, dev):
    sim.fault("drop")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        dev.serial()
    assert 2.0 <= time.monotonic() - start < 3.0
    assert dev.num_inst(vorn.InstID.LIN) == 1


def test_late_answer_does_not_reach_the_next_call(sim, dev):
    sim.fault("late", seconds=2.5)
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        dev.echo("stale")
    assert dev.echo("fresh") == "fresh"
    time.sleep(0.8)                      # past the moment the stale answer was due
    assert dev.echo("again") == "again"


def test_header_and_payload_share_one_deadline(sim, dev):
    sim.fault("split", sizes=[4], delay=1.5, gap=0.6)
    with pytest.raises(RuntimeError, match="^UART timeout$"):
        dev.serial()


def test_header_in_two_pieces_is_assembled(sim, dev):
    sim.fault("split", sizes=[1, 3], gap=0.2)
    assert dev.serial() == "VORN-SIM-0001"


@pytest.mark.parametrize("code", [-2, -1, 7, -32768, 32767])
def test_bad_status_then_the_next_call_works(sim, dev, code):
    sim.fault("status", code=code)
    with pytest.raises(RuntimeError, match="^bad response %d$" % code):
        dev.num_inst(vorn.InstID.LIN)
    assert dev.num_inst(vorn.InstID.LIN) == 1
    assert sim.requests()[-2:] == [NUM_INST_LIN] * 2


def test_payload_above_resp_max_is_refused_unread(sim, dev):
    sim.fault("wrong_length", payload_len=513)
    with pytest.raises(RuntimeError, match="^bad response 0$"):
        dev.custom([])
    assert dev.custom([1, 2]) == [1, 2]


@pytest.mark.parametrize("params", [{"payload_len": 3, "extra": [0]}, {"payload_len": 1}])
def test_wrong_length_answers(sim, dev, params):
    """num_inst wants exactly 2 bytes: 3 announced and sent, or 1 announced."""
    sim.fault("wrong_length", **params)
    with pytest.raises(RuntimeError, match="^unexpected payload length$"):
        dev.num_inst(vorn.InstID.LIN)
    if "payload_len" in params:
        return                           # the second byte is still queued: no resync
    assert dev.num_inst(vorn.InstID.LIN) == 1


def test_closed_device_can_be_opened_again(sim):
    for _ in range(3):
        dev = open_device(sim)
        assert dev.serial() == "VORN-SIM-0001"
        del dev
        gc.collect()


def test_the_simulator_leaves_the_port_to_one_host(sim, dev):
    with pytest.raises(RuntimeError, match="^couldn't open COM port$"):
        open_device(sim)
    assert dev.serial() == "VORN-SIM-0001", "the refused second opener disturbed nothing"
