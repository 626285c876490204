"""The virtual device's model, driven in-process with raw frames."""
import pathlib
import random
import re
import struct

import pytest

from vorn_bridge.simstatus import STATUS_MEANINGS
from vorn_sim.faults import Fault, FaultQueue
from vorn_sim.model import (ADC, CAN, DAC, GPIO, I2C, LIN, METADATA, PWM, SPI, UART,
                            DeviceModel, RequestFramer, Status, decode_response,
                            encode_request, encode_response)


def req(kind, idx, fn, payload=b""):
    return encode_request(kind, idx, fn, payload)


def ok(payload=b""):
    return encode_response(0, payload)


def err(status):
    return encode_response(status)


@pytest.fixture
def model():
    return DeviceModel()


def call(model, kind, idx, fn, payload=b""):
    """The answer's payload; fails the test on a non-zero retcode."""
    retcode, data = decode_response(model.handle(req(kind, idx, fn, payload)))
    assert retcode == 0, "device refused %r with %d" % ((kind, idx, fn, payload), retcode)
    return data


def can_write(model, id, data=b"", ext=0, fd=0, brs=0, rtr=0, length=None, idx=0):
    n = len(data) if length is None else length
    head = struct.pack("<IBBBBB", id, ext, fd, brs, rtr, n)
    return model.handle(req(CAN, idx, 4, head + (b"" if rtr else bytes(data))))


# One fresh device per row: request -> the exact response frame.
SINGLE_EXCHANGES = {
    "serial": (req(METADATA, 0, 0), ok(b"VORN-SIM-0001")),
    "num_inst_lin": (req(METADATA, 0, 1, b"\x09\x00"), ok(b"\x01\x00")),
    "num_inst_can": (req(METADATA, 0, 1, b"\x01\x00"), ok(b"\x02\x00")),
    "num_inst_gpio": (req(METADATA, 0, 1, b"\x03\x00"), ok(b"\x08\x00")),
    "num_inst_metadata": (req(METADATA, 0, 1, b"\x00\x00"), ok(b"\x01\x00")),
    "num_inst_unknown_kind": (req(METADATA, 0, 1, b"\x2a\x00"), ok(b"\x00\x00")),
    "echo_every_byte": (req(METADATA, 0, 2, bytes(range(256))), ok(bytes(range(256)))),
    "echo_empty": (req(METADATA, 0, 2), ok()),
    "req_max": (req(METADATA, 0, 3), ok(b"\x00\x02")),
    "resp_max": (req(METADATA, 0, 4), ok(b"\x00\x02")),
    "custom": (req(METADATA, 0, 5, b"\x00\xff\x10"), ok(b"\x00\xff\x10")),
    "can_set_filter": (req(CAN, 1, 0, bytes(8)), ok()),
    "can_set_rate": (req(CAN, 0, 1, struct.pack("<ii", 500000, 2000000)), ok()),
    "can_set_mode_listenonly": (req(CAN, 0, 2, b"\x02"), ok()),
    "can_set_mode_unknown": (req(CAN, 0, 2, b"\x03"), err(Status.BAD_ARG)),
    "can_state_fresh": (req(CAN, 0, 3), ok(b"\x00\x00\x00")),
    "can_read_nothing": (req(CAN, 0, 5), ok()),
    "i2c_set_freq_fast_plus": (req(I2C, 0, 0, b"\x02"), ok()),
    "i2c_set_freq_unknown": (req(I2C, 0, 0, b"\x05"), err(Status.BAD_ARG)),
    "i2c_probe_eeprom": (req(I2C, 0, 1, b"\x50\x00"), ok()),
    "i2c_write_absent": (req(I2C, 0, 1, b"\x51\x00\x00"), err(Status.NACK)),
    "i2c_read_absent": (req(I2C, 0, 2, b"\x51\x00\x01\x00"), err(Status.NACK)),
    "i2c_read_erased": (req(I2C, 0, 2, b"\x50\x00\x04\x00"), ok(b"\xff" * 4)),
    "i2c_read_nothing": (req(I2C, 0, 2, b"\x50\x00\x00\x00"), ok()),
    "i2c_read_past_resp_max": (req(I2C, 0, 2, b"\x50\x00\x01\x02"), err(Status.RESP_TOO_LONG)),
    "gpio_set_mode": (req(GPIO, 3, 0, b"\x02\x01\x01"), ok()),
    "gpio_set_mode_bad_dir": (req(GPIO, 0, 0, b"\x04\x00\x00"), err(Status.BAD_ARG)),
    "gpio_set_mode_bad_pull": (req(GPIO, 0, 0, b"\x00\x04\x00"), err(Status.BAD_ARG)),
    "gpio_read_floating_input": (req(GPIO, 7, 2), ok(b"\x00")),
    "pwm_write": (req(PWM, 1, 0, struct.pack("<ii", 500000, 1000000)), ok()),
    "adc_read_fresh": (req(ADC, 0, 0), ok(bytes(4))),
    "dac_write": (req(DAC, 1, 0, b"\xff\xff\xff\xff"), ok()),
    "spi_set_freq": (req(SPI, 0, 0, b"\x40\x42\x0f\x00"), ok()),
    "spi_set_mode_3": (req(SPI, 0, 1, b"\x03"), ok()),
    "spi_set_mode_unknown": (req(SPI, 0, 1, b"\x04"), err(Status.BAD_ARG)),
    "spi_set_bitorder": (req(SPI, 0, 2, b"\x00"), ok()),
    "spi_write_empty": (req(SPI, 0, 3), ok()),
    "spi_read": (req(SPI, 0, 4, b"\x03\x00"), ok(b"\xff\xff\xff")),
    "spi_transceive_echoes": (req(SPI, 0, 5, b"\x01\x02\x03"), ok(b"\x01\x02\x03")),
    "spi_transceive_empty": (req(SPI, 0, 5), ok()),
    "uart_set_config": (req(UART, 0, 0, b"\x00\xc2\x01\x00\x08\x00\x01"), ok()),
    "uart_set_config_even_1_5": (req(UART, 1, 0, b"\x00\xc2\x01\x00\x08\x02\x02"), ok()),
    "uart_set_config_bad_parity": (req(UART, 0, 0, b"\x00\xc2\x01\x00\x08\x05\x01"),
                                   err(Status.BAD_ARG)),
    "uart_set_config_bad_bits": (req(UART, 0, 0, b"\x00\xc2\x01\x00\x04\x00\x01"),
                                 err(Status.BAD_ARG)),
    "uart_set_config_bad_baud": (req(UART, 0, 0, b"\x00\x00\x00\x00\x08\x00\x01"),
                                 err(Status.BAD_ARG)),
    "uart_read_nothing": (req(UART, 0, 2, b"\x10\x00"), ok()),
    "lin_set_mode_responder": (req(LIN, 0, 0, b"\x01"), ok()),
    "lin_set_mode_unknown": (req(LIN, 0, 0, b"\x02"), err(Status.BAD_ARG)),
    "lin_set_rate": (req(LIN, 0, 1, struct.pack("<i", 19200)), ok()),
    "lin_set_filter": (req(LIN, 0, 2, b"\x21\x01\x04"), ok()),
    "lin_mode_fresh": (req(LIN, 0, 3), ok(b"\x00")),
    "lin_status_fresh": (req(LIN, 0, 4), ok(b"\x00\x00\x00")),
    "lin_write_no_data": (req(LIN, 0, 5, b"\x10\x01"), ok()),
    "lin_read_no_responder": (req(LIN, 0, 6, b"\x10"), ok()),
}


@pytest.mark.parametrize("request_frame, response", SINGLE_EXCHANGES.values(),
                         ids=SINGLE_EXCHANGES.keys())
def test_single_exchange(model, request_frame, response):
    assert model.handle(request_frame) == response


# Requests no device command accepts: a status, an empty payload, no crash.
MALFORMED = {
    "shorter_than_header": (b"\x00\x00\x00", Status.BAD_FRAME),
    "payload_shorter_than_announced": (req(METADATA, 0, 2, b"ab")[:-1], Status.BAD_FRAME),
    "payload_longer_than_announced": (req(METADATA, 0, 2, b"ab") + b"c", Status.BAD_FRAME),
    "unknown_kind": (req(10, 0, 0), Status.UNKNOWN_KIND),
    "unknown_kind_ffff": (req(0xFFFF, 0, 0), Status.UNKNOWN_KIND),
    "unknown_metadata_fn": (req(METADATA, 0, 6), Status.UNKNOWN_FN),
    "unknown_can_fn": (req(CAN, 0, 6), Status.UNKNOWN_FN),
    "unknown_pwm_fn": (req(PWM, 0, 1, bytes(8)), Status.UNKNOWN_FN),
    "metadata_instance_1": (req(METADATA, 1, 0), Status.BAD_INSTANCE),
    "can_instance_2": (req(CAN, 2, 3), Status.BAD_INSTANCE),
    "gpio_instance_8": (req(GPIO, 8, 2), Status.BAD_INSTANCE),
    "lin_instance_ffff": (req(LIN, 0xFFFF, 3), Status.BAD_INSTANCE),
    "serial_with_payload": (req(METADATA, 0, 0, b"x"), Status.BAD_LENGTH),
    "num_inst_1_byte": (req(METADATA, 0, 1, b"\x01"), Status.BAD_LENGTH),
    "num_inst_3_bytes": (req(METADATA, 0, 1, b"\x01\x00\x00"), Status.BAD_LENGTH),
    "req_max_with_payload": (req(METADATA, 0, 3, b"\x00"), Status.BAD_LENGTH),
    "can_set_filter_7": (req(CAN, 0, 0, bytes(7)), Status.BAD_LENGTH),
    "can_set_rate_9": (req(CAN, 0, 1, bytes(9)), Status.BAD_LENGTH),
    "can_set_mode_empty": (req(CAN, 0, 2), Status.BAD_LENGTH),
    "can_state_with_payload": (req(CAN, 0, 3, b"\x00"), Status.BAD_LENGTH),
    "can_write_8_bytes": (req(CAN, 0, 4, bytes(8)), Status.BAD_LENGTH),
    "can_write_missing_data": (req(CAN, 0, 4, bytes(8) + b"\x03\x01\x02"), Status.BAD_LENGTH),
    "can_write_extra_data": (req(CAN, 0, 4, bytes(8) + b"\x01\x01\x02"), Status.BAD_LENGTH),
    "can_write_remote_with_data": (req(CAN, 0, 4, bytes(7) + b"\x01\x01\xaa"),
                                   Status.BAD_LENGTH),
    "can_write_65_bytes": (req(CAN, 0, 4, bytes(8) + b"\x41" + bytes(65)), Status.BAD_LENGTH),
    "can_read_with_payload": (req(CAN, 0, 5, b"\x00"), Status.BAD_LENGTH),
    "i2c_write_1_byte": (req(I2C, 0, 1, b"\x50"), Status.BAD_LENGTH),
    "i2c_read_3_bytes": (req(I2C, 0, 2, b"\x50\x00\x01"), Status.BAD_LENGTH),
    "i2c_transceive_3_bytes": (req(I2C, 0, 3, b"\x50\x00\x01"), Status.BAD_LENGTH),
    "gpio_set_mode_2_bytes": (req(GPIO, 0, 0, b"\x00\x00"), Status.BAD_LENGTH),
    "gpio_write_empty": (req(GPIO, 0, 1), Status.BAD_LENGTH),
    "gpio_read_with_payload": (req(GPIO, 0, 2, b"\x00"), Status.BAD_LENGTH),
    "pwm_write_7": (req(PWM, 0, 0, bytes(7)), Status.BAD_LENGTH),
    "adc_read_with_payload": (req(ADC, 0, 0, b"\x00"), Status.BAD_LENGTH),
    "dac_write_3": (req(DAC, 0, 0, bytes(3)), Status.BAD_LENGTH),
    "spi_set_freq_3": (req(SPI, 0, 0, bytes(3)), Status.BAD_LENGTH),
    "spi_read_1": (req(SPI, 0, 4, b"\x01"), Status.BAD_LENGTH),
    "uart_set_config_6": (req(UART, 0, 0, bytes(6)), Status.BAD_LENGTH),
    "uart_read_3": (req(UART, 0, 2, bytes(3)), Status.BAD_LENGTH),
    "lin_set_filter_2": (req(LIN, 0, 2, bytes(2)), Status.BAD_LENGTH),
    "lin_mode_with_payload": (req(LIN, 0, 3, b"\x00"), Status.BAD_LENGTH),
    "lin_write_1_byte": (req(LIN, 0, 5, b"\x10"), Status.BAD_LENGTH),
    "lin_write_9_data_bytes": (req(LIN, 0, 5, b"\x10\x00" + bytes(9)), Status.BAD_LENGTH),
    "lin_read_empty": (req(LIN, 0, 6), Status.BAD_LENGTH),
    "payload_above_req_max": (req(METADATA, 0, 2, bytes(513)), Status.TOO_LONG),
    "payload_above_req_max_unknown_kind": (req(12, 0, 0, bytes(513)), Status.TOO_LONG),
}


@pytest.mark.parametrize("request_frame, status", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_request_gets_a_status(model, request_frame, status):
    assert model.handle(request_frame) == err(status)


@pytest.mark.parametrize("request_frame", [
    req(METADATA, 0, 0), req(METADATA, 0, 2, bytes(200)), req(SPI, 0, 5, bytes(129)),
    req(SPI, 0, 4, b"\x81\x00"),
], ids=["serial", "echo", "spi_transceive", "spi_read"])
def test_answer_never_exceeds_resp_max(request_frame):
    model = DeviceModel(serial="S" * 129, req_max=512, resp_max=128)
    assert model.handle(request_frame) == err(Status.RESP_TOO_LONG)


def test_random_frames_never_break_the_device():
    model = DeviceModel(resp_max=128)
    rng = random.Random(1234)
    for _ in range(5000):
        kind = rng.choice([rng.randrange(11), rng.randrange(0x10000)])
        payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 4, 7, 8, 9, 12, 80])))
        frame = req(kind, rng.choice([0, 1, 2, 0xFFFF]), rng.randrange(8), payload)
        if rng.random() < 0.1:
            frame = frame[:rng.randrange(len(frame) + 1)]
        response = model.handle(frame)
        retcode, data = decode_response(response)
        assert len(response) == 4 + len(data) and len(data) <= 128
        assert retcode == 0 or data == b""
    assert call(model, METADATA, 0, 0) == b"VORN-SIM-0001"  # still answering normally


# ---------------------------------------------------------------- CAN

def can_frame_answer(seq, id, data=b"", ext=0, fd=0, brs=0, rtr=0, length=None):
    n = len(data) if length is None else length
    return struct.pack("<HIBBBBB", seq, id, ext, fd, brs, rtr, n) + (b"" if rtr else data)


def test_can_loopback_returns_frames_in_order(model):
    call(model, CAN, 0, 2, b"\x01")
    assert can_write(model, 0x123, b"\x01\x00\xab") == ok()
    assert can_write(model, 0x7DF, rtr=1, length=8) == ok()
    assert can_write(model, 0x18DAF110, bytes(range(64)), ext=1, fd=1, brs=1) == ok()
    assert call(model, CAN, 0, 5) == can_frame_answer(0, 0x123, b"\x01\x00\xab")
    assert call(model, CAN, 0, 5) == can_frame_answer(1, 0x7DF, rtr=1, length=8)
    assert call(model, CAN, 0, 5) == can_frame_answer(2, 0x18DAF110, bytes(range(64)),
                                                      ext=1, fd=1, brs=1)
    assert call(model, CAN, 0, 5) == b""
    assert call(model, CAN, 1, 5) == b"", "instances have separate FIFOs"


def test_can_filter_applies_to_received_frames(model):
    call(model, CAN, 0, 2, b"\x01")
    call(model, CAN, 0, 0, struct.pack("<II", 0x120, 0x7F0))
    for id in (0x123, 0x130, 0x12F, 0x223):
        can_write(model, id, b"\x00")
    got = [struct.unpack_from("<I", call(model, CAN, 0, 5), 2)[0] for _ in range(2)]
    assert got == [0x123, 0x12F]
    assert call(model, CAN, 0, 5) == b""


def test_can_fifo_is_bounded(model):
    call(model, CAN, 0, 2, b"\x01")
    for i in range(70):
        can_write(model, i, b"")
    ids = []
    while (answer := call(model, CAN, 0, 5)):
        ids.append(struct.unpack_from("<I", answer, 2)[0])
    assert ids == list(range(64))
    assert model.state()["can"][0]["overruns"] == 6


def test_can_alone_on_the_bus_counts_acknowledgement_errors(model):
    for expected_tx, state in [(8, 0), (96, 1), (128, 2)]:
        while model.state()["can"][0]["tx_err"] < expected_tx:
            assert can_write(model, 0x100, b"\x01") == ok()
        assert call(model, CAN, 0, 3) == bytes((state, expected_tx, 0))
    can_write(model, 0x100, b"\x01")
    assert call(model, CAN, 0, 3) == bytes((2, 128, 0)), "error-passive stops counting"
    model.set(can_peer=True)
    can_write(model, 0x100, b"\x01")
    assert call(model, CAN, 0, 3) == bytes((1, 127, 0)), "back to warning level"
    call(model, CAN, 0, 2, b"\x00")
    assert call(model, CAN, 0, 3) == b"\x00\x00\x00", "a mode change restarts the controller"


def test_can_listen_only_refuses_to_send_but_receives(model):
    call(model, CAN, 0, 2, b"\x02")
    assert can_write(model, 0x100, b"\x01") == err(Status.BAD_STATE)
    assert model.can_inject(0, 0x200, b"\x07")
    assert call(model, CAN, 0, 5) == can_frame_answer(0, 0x200, b"\x07")


def test_can_loopback_ignores_the_outside_bus(model):
    call(model, CAN, 0, 2, b"\x01")
    assert not model.can_inject(0, 0x200, b"\x07")
    assert call(model, CAN, 0, 5) == b""


def test_can_read_keeps_a_frame_that_does_not_fit_resp_max():
    model = DeviceModel(resp_max=64)
    call(model, CAN, 0, 2, b"\x01")
    can_write(model, 0x123, bytes(64), fd=1)
    assert model.handle(req(CAN, 0, 5)) == err(Status.RESP_TOO_LONG)
    model.set(resp_max=128)
    assert call(model, CAN, 0, 5) == can_frame_answer(0, 0x123, bytes(64), fd=1)


# --------------------------------------------------------- other kinds

def test_i2c_eeprom_keeps_an_address_pointer(model):
    call(model, I2C, 0, 1, b"\x50\x00" + b"\x10\x01\x02\x03")
    assert call(model, I2C, 0, 3, b"\x50\x00\x02\x00\x10") == b"\x01\x02"
    assert call(model, I2C, 0, 2, b"\x50\x00\x02\x00") == b"\x03\xff", "reads go on from the pointer"
    call(model, I2C, 0, 1, b"\x50\x00\xff\xaa\xbb")
    assert call(model, I2C, 0, 3, b"\x50\x00\x02\x00\xff") == b"\xaa\xbb", "the pointer wraps"
    assert call(model, I2C, 0, 3, b"\x50\x00\x00\x00") == b"", "transceive with nothing to read"


@pytest.mark.parametrize("dir, pull, latch, level", [
    (0, 0, 1, 0), (0, 1, 0, 1), (0, 2, 1, 0),                 # inputs read their pull
    (1, 0, 1, 1), (1, 1, 0, 0),                               # push-pull drives the latch
    (2, 1, 1, 1), (2, 0, 1, 0), (2, 1, 0, 0),                 # open drain only pulls low
    (3, 0, 1, 1), (3, 1, 0, 1), (3, 2, 0, 0),                 # open source only pulls high
])
def test_gpio_level(model, dir, pull, latch, level):
    call(model, GPIO, 2, 0, bytes((dir, pull, 0)))
    call(model, GPIO, 2, 1, bytes((latch,)))
    assert call(model, GPIO, 2, 2) == bytes((level,))
    assert call(model, GPIO, 3, 2) == b"\x00", "other lines unchanged"


@pytest.mark.parametrize("driver, reader_pull, level", [
    ((1, 1), 0, 1), ((1, 0), 1, 0),                           # push-pull wins over a pull
    ((2, 0), 1, 0), ((2, 1), 1, 1), ((2, 1), 0, 0),           # open drain released: the pull
    ((3, 1), 2, 1), ((3, 0), 2, 0),                           # open source released: the pull
    ((0, 1), 1, 1),                                           # two inputs: the reader's pull
])
def test_gpio_wired_lines_read_what_one_of_them_drives(model, driver, reader_pull, level):
    model.set(gpio_wires=[[5, 2]])
    call(model, GPIO, 5, 0, bytes((driver[0], 0, driver[1])))
    call(model, GPIO, 2, 0, bytes((0, reader_pull, 0)))
    assert call(model, GPIO, 2, 2) == bytes((level,))
    assert call(model, GPIO, 3, 2) == b"\x00", "lines not wired are unchanged"


@pytest.mark.parametrize("wires", [[[1, 1]], [[1]], [[-1, 2]]])
def test_gpio_wires_join_two_different_lines(model, wires):
    with pytest.raises(ValueError, match="join two different lines"):
        model.set(gpio_wires=wires)


def test_gpio_initial_value_sets_the_latch(model):
    call(model, GPIO, 0, 0, b"\x01\x00\x01")
    assert call(model, GPIO, 0, 2) == b"\x01"


def test_dac_feeds_the_adc_of_the_same_index(model):
    call(model, DAC, 1, 0, struct.pack("<i", -1))
    call(model, DAC, 0, 0, struct.pack("<i", 258))
    assert call(model, ADC, 1, 0) == b"\xff\xff\xff\xff"
    assert call(model, ADC, 0, 0) == b"\x02\x01\x00\x00"
    assert call(model, ADC, 3, 0) == bytes(4), "no DAC 3 behind ADC 3"


def test_pwm_values_are_stored(model):
    call(model, PWM, 1, 0, struct.pack("<ii", 500000, -3))
    assert model.state()["pwm"] == [[0, 0], [500000, -3]]


def test_uart_bytes_come_back_at_most_len_at_a_time(model):
    call(model, UART, 1, 1, b"hello")
    assert call(model, UART, 0, 2, b"\x10\x00") == b"", "ports are separate"
    assert call(model, UART, 1, 2, b"\x02\x00") == b"he"
    assert call(model, UART, 1, 2, b"\x10\x00") == b"llo"
    assert call(model, UART, 1, 2, b"\x10\x00") == b""


def test_uart_buffer_is_bounded_and_reads_fit_resp_max():
    model = DeviceModel(req_max=4096, resp_max=128)
    call(model, UART, 0, 1, bytes(4000))
    assert model.handle(req(UART, 0, 1, bytes(97))) == err(Status.BUSY)
    assert len(call(model, UART, 0, 2, b"\xff\xff")) == 128
    model.uart_inject(0, b"x")
    assert len(model.state()["uart"]) == 2 and model.state()["uart"][0]["pending"] == 3873


def lin_answer(seq, id, ctype, data):
    return struct.pack("<HBB", seq, id, ctype) + data


def test_lin_responder_table_answers_the_commander(model):
    call(model, LIN, 0, 0, b"\x01")
    call(model, LIN, 0, 5, b"\x10\x01\x12\x00")
    call(model, LIN, 0, 5, b"\x3c\x00" + bytes(range(8)))
    assert call(model, LIN, 0, 6, b"\x10") == b"", "a responder starts no frame"
    call(model, LIN, 0, 0, b"\x00")
    assert call(model, LIN, 0, 3) == b"\x00"
    assert call(model, LIN, 0, 6, b"\x10") == lin_answer(0, 0x10, 1, b"\x12\x00")
    assert call(model, LIN, 0, 4) == b"\x10\x00\x00"
    assert call(model, LIN, 0, 6, b"\x3c") == lin_answer(1, 0x3C, 0, bytes(range(8)))
    assert call(model, LIN, 0, 6, b"\x11") == b""
    assert call(model, LIN, 0, 4) == b"\x11\x01\x00", "no response"


@pytest.mark.parametrize("filter, answered, status", [
    (b"\x10\x01\x02", True, 0),
    (b"\x10\x02\x02", True, 0),          # AUTO accepts either checksum model
    (b"\x10\x01\x03", False, 0x0002),    # length mismatch
    (b"\x10\x00\x02", False, 0x0004),    # checksum model mismatch
    (b"\x11\x00\x07", True, 0),          # a filter for another id
])
def test_lin_filter_checks_the_response(model, filter, answered, status):
    call(model, LIN, 0, 0, b"\x01")
    call(model, LIN, 0, 5, b"\x10\x01\xaa\xbb")
    call(model, LIN, 0, 0, b"\x00")
    call(model, LIN, 0, 2, filter)
    assert (call(model, LIN, 0, 6, b"\x10") != b"") == answered
    assert call(model, LIN, 0, 4) == b"\x10" + struct.pack("<H", status)


# --------------------------------------------------------- configuration

def test_set_changes_limits_serial_and_counts(model):
    model.set(req_max=128, resp_max=200, serial=b"AB\x00C", counts={"CAN": 4, "LIN": 0})
    assert call(model, METADATA, 0, 3) == b"\x80\x00"
    assert call(model, METADATA, 0, 4) == b"\xc8\x00"
    assert call(model, METADATA, 0, 0) == b"AB\x00C"
    assert call(model, METADATA, 0, 1, b"\x01\x00") == b"\x04\x00"
    assert call(model, CAN, 3, 3) == b"\x00\x00\x00"
    assert model.handle(req(LIN, 0, 3)) == err(Status.BAD_INSTANCE)
    assert model.handle(req(METADATA, 0, 2, bytes(129))) == err(Status.TOO_LONG)


def test_counts_at_construction_keep_the_other_defaults():
    model = DeviceModel(counts={2: 3})
    assert call(model, METADATA, 0, 1, b"\x02\x00") == b"\x03\x00"
    assert call(model, METADATA, 0, 1, b"\x03\x00") == b"\x08\x00"


@pytest.mark.parametrize("state", [
    {"req_max": 65536}, {"resp_max": -1}, {"counts": {"METADATA": 2}}, {"counts": {"FOO": 1}},
    {"counts": {"CAN": -1}},
])
def test_set_refuses_bad_values(model, state):
    with pytest.raises(ValueError):
        model.set(**state)


# --------------------------------------------------------------- framing

STREAM_FRAMES = [req(METADATA, 0, 0), req(METADATA, 0, 2, bytes(range(20))),
                 req(CAN, 1, 4, bytes(9)), req(METADATA, 0, 3)]


@pytest.mark.parametrize("cut", range(1, sum(map(len, STREAM_FRAMES))))
def test_framer_assembles_frames_split_anywhere(cut):
    stream = b"".join(STREAM_FRAMES)
    framer = RequestFramer()
    assert framer.feed(stream[:cut]) + framer.feed(stream[cut:]) == STREAM_FRAMES
    assert framer.pending() == 0


def test_framer_byte_by_byte_and_reset():
    framer = RequestFramer()
    got = [f for b in b"".join(STREAM_FRAMES) for f in framer.feed(bytes((b,)))]
    assert got == STREAM_FRAMES
    assert framer.feed(STREAM_FRAMES[1][:5]) == [] and framer.pending() == 5
    framer.reset()
    assert framer.feed(STREAM_FRAMES[0]) == [STREAM_FRAMES[0]]


# ----------------------------------------------------------------- faults

RESPONSE = encode_response(0, b"\x01\x02\x03")

FAULT_PLANS = {
    "delay": (("delay", {"seconds": 0.5}), [(0.5, RESPONSE)]),
    "drop": (("drop", {}), []),
    "raw": (("raw", {"data": "0102"}), [(0.0, b"\x01\x02")]),
    "status": (("status", {"code": -2}), [(0.0, b"\xfe\xff\x00\x00")]),
    "status_with_payload": (("status", {"code": 7, "payload": [9]}), [(0.0, b"\x07\x00\x01\x00\x09")]),
    "announce_more": (("wrong_length", {"delta": 1}), [(0.0, b"\x00\x00\x04\x00\x01\x02\x03")]),
    "announce_n": (("wrong_length", {"payload_len": 1}), [(0.0, b"\x00\x00\x01\x00\x01\x02\x03")]),
    "extra_bytes": (("wrong_length", {"extra": b"\xee"}), [(0.0, RESPONSE + b"\xee")]),
    "duplicate_in_one_write": (("duplicate", {}), [(0.0, RESPONSE + RESPONSE)]),
    "duplicate_apart": (("duplicate", {"gap": 0.2}), [(0.0, RESPONSE), (0.2, RESPONSE)]),
    "split_header": (("split", {"sizes": [1], "gap": 0.1}),
                     [(0.0, RESPONSE[:1]), (0.1, RESPONSE[1:])]),
    "split_late_payload": (("split", {"sizes": [4], "gap": [0.6], "delay": 1.5}),
                           [(1.5, RESPONSE[:4]), (2.1, RESPONSE[4:])]),
    "split_past_the_end": (("split", {"sizes": [5, 10], "gap": 0.1}),
                           [(0.0, RESPONSE[:5]), (0.1, RESPONSE[5:])]),
}


@pytest.mark.parametrize("fault, plan", FAULT_PLANS.values(), ids=FAULT_PLANS.keys())
def test_fault_plans(fault, plan):
    kind, params = fault
    got = Fault(kind, **params).plan(RESPONSE)
    assert [(pytest.approx(t), data) for t, data in got] == plan


@pytest.mark.parametrize("kind, params", [
    ("explode", {}), ("delay", {}), ("drop", {"seconds": 1}), ("wrong_length", {}),
    ("split", {"sizes": [0]}), ("split", {"sizes": [1, 2], "gap": [0.1]}), ("raw", {"data": "zz"}),
    ("duplicate", {"gap": "soon"}), ("duplicate", {"count": 1, "times": 3}),
])
def test_bad_faults_are_refused(kind, params):
    with pytest.raises(ValueError):
        Fault(kind, **params)


def test_fault_queue_matches_and_counts():
    queue = FaultQueue()
    queue.add("drop", periph_id=CAN, periph_fn=5, count=2)
    queue.add("status", code=1, count=0)
    assert queue.take(req(CAN, 0, 5)).kind == "drop"
    assert queue.take(req(METADATA, 0, 0)).kind == "status"
    assert queue.take(req(CAN, 1, 5)).kind == "drop"
    for _ in range(3):
        assert queue.take(req(CAN, 0, 5)).kind == "status", "count 0 lasts until cleared"
    queue.clear()
    assert queue.take(req(CAN, 0, 5)) is None


def test_every_status_the_device_answers_is_explained_on_its_page():
    # `vorn` tells a virtual bridge's codes from these texts; the page lists them.
    codes = {value for name, value in vars(Status).items() if name.isupper() and value}
    assert set(STATUS_MEANINGS) == codes
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "virtual-device.md").read_text()
    listed = {int(code) for code in re.findall(r"^\| (-[0-9]+) \|", page, re.M)}
    assert listed == codes
