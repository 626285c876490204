"""Device methods through the virtual device: bytes on the wire, defaults,
keywords, argument conversion, results and errors."""
import struct
import threading
import time

import pytest

import vorn
from vorn_sim.testing import SimProcess

V = vorn


@pytest.fixture(scope="module")
def link():
    """One simulator and device for the table-driven tests of this module."""
    with SimProcess() as sim:
        yield sim, vorn.UARTInterface.get_device(sim.port, 115200)


@pytest.fixture
def sim(link):
    sim = link[0]
    sim.fault_clear()
    sim.clear()
    yield sim
    sim.fault_clear()


@pytest.fixture
def dev(link, sim):
    return link[1]


def frame(periph_id, idx, fn, payload=b""):
    return struct.pack("<4H", periph_id, idx, fn, len(payload)) + bytes(payload)


def answer(sim, payload=b"", retcode=0):
    """The device's next response, whatever the request."""
    sim.fault("raw", data=struct.pack("<hH", retcode, len(payload)) + bytes(payload))


def h(text):
    return bytes.fromhex(text)


def fields(obj, names):
    return tuple(getattr(obj, n) for n in names.split())


# (call, response payload, request frame, expected result: a value, or a
# function of the result that must return True)
CALLS = {
    # metadata
    "serial": (lambda d: d.serial(), b"AB\x00C", frame(0, 0, 0), "AB\x00C"),
    "serial empty": (lambda d: d.serial(), b"", frame(0, 0, 0), ""),
    "num_inst": (lambda d: d.num_inst(V.InstID.LIN), h("0300"), frame(0, 0, 1, h("0900")), 3),
    "num_inst unknown kind": (lambda d: d.num_inst(V.InstID(0x1234)), h("0000"),
                              frame(0, 0, 1, h("3412")), 0),
    "echo str": (lambda d: d.echo("abc"), b"xyz", frame(0, 0, 2, b"abc"), "xyz"),
    "echo bytes": (lambda d: d.echo(b"abc"), b"abc", frame(0, 0, 2, b"abc"), "abc"),
    "echo bytearray": (lambda d: d.echo(bytearray(b"abc")), b"abc", frame(0, 0, 2, b"abc"), "abc"),
    "echo utf-8": (lambda d: d.echo("é"), h("c3a9"), frame(0, 0, 2, h("c3a9")), "é"),
    "echo zero byte": (lambda d: d.echo(b"a\x00b"), b"a\x00b", frame(0, 0, 2, b"a\x00b"), "a\x00b"),
    "req_max_size": (lambda d: d.req_max_size(), h("0002"), frame(0, 0, 3), 512),
    "resp_max_size": (lambda d: d.resp_max_size(), h("ffff"), frame(0, 0, 4), 65535),
    "custom list": (lambda d: d.custom([1, 2, 255]), h("09"), frame(0, 0, 5, h("0102ff")), [9]),
    "custom tuple": (lambda d: d.custom((1, 2, 255)), b"", frame(0, 0, 5, h("0102ff")), []),
    "custom bytearray": (lambda d: d.custom(bytearray(h("0102ff"))), b"",
                         frame(0, 0, 5, h("0102ff")), []),
    "custom range": (lambda d: d.custom(range(1, 4)), b"", frame(0, 0, 5, h("010203")), []),
    "custom bools": (lambda d: d.custom([True, False]), b"", frame(0, 0, 5, h("0100")), []),
    "custom empty": (lambda d: d.custom([]), h("0001"), frame(0, 0, 5), [0, 1]),
    # CAN
    "can_set_filter": (lambda d: d.can_set_filter(0x123, -1), b"",
                       frame(1, 0, 0, h("23010000ffffffff")), None),
    "can_set_filter kw": (lambda d: d.can_set_filter(idx=1, id_mask=2, id=0x7FF), b"",
                          frame(1, 1, 0, h("ff07000002000000")), None),
    "can_set_rate": (lambda d: d.can_set_rate(500000, 2000000), b"",
                     frame(1, 0, 1, h("20a1070080841e00")), None),
    "can_set_mode": (lambda d: d.can_set_mode(V.CANMode.LOOPBACK), b"", frame(1, 0, 2, h("01")),
                     None),
    "can_set_mode no member": (lambda d: d.can_set_mode(V.CANMode(7), 1), b"",
                               frame(1, 1, 2, h("07")), None),
    "can_state": (lambda d: d.can_state(), h("010203"), frame(1, 0, 3),
                  lambda r: fields(r, "state tx_err rx_err") == (1, 2, 3)),
    "can_state idx": (lambda d: d.can_state(idx=65537), h("ff0000"), frame(1, 1, 3),
                      lambda r: fields(r, "state tx_err rx_err") == (255, 0, 0)),
    "can_write data": (lambda d: d.can_write(V.CANMessage(0x123, [1, 2, 3])), b"",
                       frame(1, 0, 4, h("2301000000000000") + h("03010203")), None),
    "can_write remote": (lambda d: d.can_write(V.CANMessage(0x7DF, 8, brs=True), idx=1), b"",
                         frame(1, 1, 4, h("df07000000000101") + h("08")), None),
    "can_write 64": (lambda d: d.can_write(V.CANMessage(0x18DAF110, [7] * 64, True)), b"",
                     frame(1, 0, 4, h("10f1da1801010000") + h("40") + bytes([7] * 64)), None),
    "can_read nothing": (lambda d: d.can_read(), b"", frame(1, 0, 5), None),
    "can_read data": (lambda d: d.can_read(1), h("0500") + h("23010000") + h("00000000") +
                      h("02abcd"), frame(1, 1, 5),
                      lambda r: repr(r) == "CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,"
                                           "data={0xab,0xcd,})"),
    "can_read remote": (lambda d: d.can_read(idx=0), h("ffff") + h("00080000") + h("01000201") +
                        h("08"), frame(1, 0, 5),
                        lambda r: fields(r, "id ext fd brs rtr data") ==
                        (0x800, True, False, True, True, [0] * 8)),
    # I2C
    "i2c_set_freq": (lambda d: d.i2c_set_freq(V.I2CFreq.FAST_PLUS), b"", frame(2, 0, 0, h("02")),
                     None),
    "i2c_write": (lambda d: d.i2c_write(0x50, [0, 1], 1), b"", frame(2, 1, 1, h("50000001")), None),
    "i2c_write empty": (lambda d: d.i2c_write(data=(), addr=0x1FF50), b"",
                        frame(2, 0, 1, h("50ff")), None),
    "i2c_read": (lambda d: d.i2c_read(0x50, 4), h("01020304"), frame(2, 0, 2, h("50000400")),
                 [1, 2, 3, 4]),
    "i2c_read kw": (lambda d: d.i2c_read(len=2, addr=-1, idx=0), h("0102"),
                    frame(2, 0, 2, h("ffff0200")), [1, 2]),
    "i2c_transceive": (lambda d: d.i2c_transceive(0x50, [0x10], 2), h("aabb"),
                       frame(2, 0, 3, h("5000020010")), [0xAA, 0xBB]),
    "i2c_transceive kw": (lambda d: d.i2c_transceive(0x50, read_len=0, data=[], idx=3), b"",
                          frame(2, 3, 3, h("50000000")), []),
    # GPIO, PWM, ADC, DAC
    "gpio_set_mode": (lambda d: d.gpio_set_mode(3, V.GPIODir.OPEN_DRAIN, V.GPIOPull.UP, True),
                      b"", frame(3, 3, 0, h("020101")), None),
    "gpio_set_mode defaults": (lambda d: d.gpio_set_mode(2), b"", frame(3, 2, 0, h("000000")),
                               None),
    "gpio_set_mode kw": (lambda d: d.gpio_set_mode(idx=1, init_val=1, pull=V.GPIOPull.BOTH), b"",
                         frame(3, 1, 0, h("000301")), None),
    "gpio_write": (lambda d: d.gpio_write(0, False), b"", frame(3, 0, 1, h("00")), None),
    "gpio_write int": (lambda d: d.gpio_write(val=5, idx=1), b"", frame(3, 1, 1, h("01")), None),
    "gpio_write None": (lambda d: d.gpio_write(1, None), b"", frame(3, 1, 1, h("00")), None),
    "gpio_read true": (lambda d: d.gpio_read(4), h("02"), frame(3, 4, 2), True),
    "gpio_read false": (lambda d: d.gpio_read(idx=0), h("00"), frame(3, 0, 2), False),
    "pwm_write": (lambda d: d.pwm_write(0, 0.0005, 0.001), b"",
                  frame(4, 0, 0, h("20a10700") + h("40420f00")), None),
    "pwm_write rounding": (lambda d: d.pwm_write(1, 2.5e-9, -2.5e-9), b"",
                           frame(4, 1, 0, h("03000000") + h("fdffffff")), None),
    "pwm_write ints": (lambda d: d.pwm_write(1, 1, 0), b"",
                       frame(4, 1, 0, h("00ca9a3b") + h("00000000")), None),
    "adc_read": (lambda d: d.adc_read(0), h("ffffffff"), frame(5, 0, 0), -1),
    "adc_read 258": (lambda d: d.adc_read(3), h("02010000"), frame(5, 3, 0), 258),
    "dac_write": (lambda d: d.dac_write(1, -1), b"", frame(6, 1, 0, h("ffffffff")), None),
    "dac_write idx wraps": (lambda d: d.dac_write(65536, 2), b"", frame(6, 0, 0, h("02000000")),
                            None),
    # SPI
    "spi_set_freq": (lambda d: d.spi_set_freq(1000000), b"", frame(7, 0, 0, h("40420f00")), None),
    "spi_set_mode": (lambda d: d.spi_set_mode(259), b"", frame(7, 0, 1, h("03")), None),
    "spi_set_bitorder": (lambda d: d.spi_set_bitorder(False, 2), b"", frame(7, 2, 2, h("00")),
                         None),
    "spi_set_bitorder kw": (lambda d: d.spi_set_bitorder(msb=True), b"", frame(7, 0, 2, h("01")),
                            None),
    "spi_write": (lambda d: d.spi_write([1, 2]), b"", frame(7, 0, 3, h("0102")), None),
    "spi_write empty": (lambda d: d.spi_write(bytearray(), idx=1), b"", frame(7, 1, 3), None),
    "spi_read": (lambda d: d.spi_read(3), h("010203"), frame(7, 0, 4, h("0300")), [1, 2, 3]),
    "spi_read zero": (lambda d: d.spi_read(len=0), b"", frame(7, 0, 4, h("0000")), []),
    "spi_transceive": (lambda d: d.spi_transceive((1, 2, 3)), h("040506"),
                       frame(7, 0, 5, h("010203")), [4, 5, 6]),
    # UART
    "uart_set_config defaults": (lambda d: d.uart_set_config(), b"",
                                 frame(8, 0, 0, h("00c20100080001")), None),
    "uart_set_config stop only": (lambda d: d.uart_set_config(stop=V.UARTStop.B2), b"",
                                  frame(8, 0, 0, h("00c20100080003")), None),
    "uart_set_config all": (lambda d: d.uart_set_config(9600, 7, V.UARTParity.EVEN,
                                                        V.UARTStop.B1_5, 1), b"",
                            frame(8, 1, 0, h("80250000070202")), None),
    "uart_set_config kw": (lambda d: d.uart_set_config(idx=1, parity=V.UARTParity.SPACE,
                                                       data_bits=0x105), b"",
                           frame(8, 1, 0, h("00c20100050401")), None),
    "uart_write": (lambda d: d.uart_write([0x41]), b"", frame(8, 0, 1, h("41")), None),
    "uart_read short": (lambda d: d.uart_read(16), h("0102"), frame(8, 0, 2, h("1000")), [1, 2]),
    "uart_read kw": (lambda d: d.uart_read(idx=1, len=65536), b"", frame(8, 1, 2, h("0000")), []),
    # LIN
    "lin_set_mode": (lambda d: d.lin_set_mode(V.LINMode.RESPONDER), b"", frame(9, 0, 0, h("01")),
                     None),
    "lin_set_rate": (lambda d: d.lin_set_rate(19200, 1), b"", frame(9, 1, 1, h("004b0000")), None),
    "lin_set_filter": (lambda d: d.lin_set_filter(0x21, 4, V.LINChecksum.ENHANCED), b"",
                       frame(9, 0, 2, h("210104")), None),
    "lin_set_filter defaults": (lambda d: d.lin_set_filter(0x21), b"",
                                frame(9, 0, 2, h("210200")), None),
    "lin_set_filter kw": (lambda d: d.lin_set_filter(id=0x3C, idx=1, len=0x108), b"",
                          frame(9, 1, 2, h("3c0208")), None),
    "lin_mode": (lambda d: d.lin_mode(), h("01"), frame(9, 0, 3), V.LINMode.RESPONDER),
    "lin_mode no member": (lambda d: d.lin_mode(idx=2), h("07"), frame(9, 2, 3),
                           lambda r: type(r) is V.LINMode and r.value == 7 and r.name == "???"),
    "lin_status success": (lambda d: d.lin_status(), h("3c0000"), frame(9, 0, 4),
                           lambda r: repr(r) == str(r) == "LINStatus(id=0x3c,success=true)"),
    "lin_status failure": (lambda d: d.lin_status(1), h("000100"), frame(9, 1, 4),
                           lambda r: repr(r) == "LINStatus(id=0,success=false)"),
    "lin_write": (lambda d: d.lin_write(V.LINMessage(0x10, [0x12, 0])), b"",
                  frame(9, 0, 5, h("10011200")), None),
    "lin_write empty": (lambda d: d.lin_write(V.LINMessage(), idx=1), b"",
                        frame(9, 1, 5, h("0000")), None),
    "lin_write 8": (lambda d: d.lin_write(V.LINMessage(0x3C, [1] * 8, V.LINChecksum(3))), b"",
                    frame(9, 0, 5, h("3c03") + bytes([1] * 8)), None),
    "lin_read nothing": (lambda d: d.lin_read(), b"", frame(9, 0, 6, h("ff")), None),
    "lin_read frame": (lambda d: d.lin_read(0x10), h("0500100112") + h("00"),
                       frame(9, 0, 6, h("10")),
                       lambda r: repr(r) == "LINMessage(id=0x10,type=enhanced,data={0x12,0,})"),
    "lin_read kw": (lambda d: d.lin_read(idx=1, id=0x3C), h("00003c03"), frame(9, 1, 6, h("3c")),
                    lambda r: (r.id, r.type.value, r.data) == (0x3C, 3, [])),
}


@pytest.mark.parametrize("call, response, sent, expected", CALLS.values(), ids=list(CALLS))
def test_call_on_the_wire(sim, dev, call, response, sent, expected):
    answer(sim, response)
    result = call(dev)
    assert sim.requests() == [sent]
    if callable(expected):
        assert expected(result), result
    else:
        assert result == expected and type(result) is type(expected)


def test_returned_lists_and_records_are_new_objects(sim, dev):
    answer(sim, b"\x01")
    first = dev.custom([])
    answer(sim, b"\x01")
    second = dev.custom([])
    assert first == second == [1] and first is not second
    msg = V.CANMessage(0x123, [1, 2])
    answer(sim)
    dev.can_write(msg)
    assert (msg.id, msg.data) == (0x123, [1, 2])


# Rejected arguments raise TypeError and nothing reaches the device.
REJECTED = {
    "num_inst int": lambda d: d.num_inst(1),
    "num_inst keyword": lambda d: d.num_inst(kind=V.InstID.CAN),
    "num_inst arg0 keyword": lambda d: d.num_inst(arg0=V.InstID.CAN),
    "num_inst other enum": lambda d: d.num_inst(V.CANMode.LOOPBACK),
    "serial argument": lambda d: d.serial(0),
    "echo int": lambda d: d.echo(5),
    "echo list": lambda d: d.echo([97]),
    "echo keyword": lambda d: d.echo(data="abc"),
    "custom bytes": lambda d: d.custom(b"abc"),
    "custom str": lambda d: d.custom("abc"),
    "custom 256": lambda d: d.custom([1, 256]),
    "custom -1": lambda d: d.custom([-1]),
    "custom float": lambda d: d.custom([1.0]),
    "custom int": lambda d: d.custom(3),
    "custom keyword": lambda d: d.custom(data=[1]),
    "can_set_filter 0xFFFFFFFF": lambda d: d.can_set_filter(0, 0xFFFFFFFF),
    "can_set_filter 2**31": lambda d: d.can_set_filter(2**31, 0),
    "can_set_filter float": lambda d: d.can_set_filter(1.0, 0),
    "can_set_filter unknown keyword": lambda d: d.can_set_filter(1, 2, index=0),
    "can_set_filter missing": lambda d: d.can_set_filter(1),
    "can_set_mode int": lambda d: d.can_set_mode(1),
    "can_set_mode other enum": lambda d: d.can_set_mode(V.LINMode.RESPONDER),
    "can_write other record": lambda d: d.can_write(V.LINMessage()),
    "can_write None": lambda d: d.can_write(None),
    "can_read str idx": lambda d: d.can_read("0"),
    "i2c_set_freq int": lambda d: d.i2c_set_freq(2),
    "i2c_write bytes": lambda d: d.i2c_write(0x50, b"\x00"),
    "i2c_read negative": lambda d: d.i2c_read(0x50, -1),
    "i2c_read 2**64": lambda d: d.i2c_read(0x50, 2**64),
    "i2c_read float": lambda d: d.i2c_read(0x50, 4.0),
    "i2c_transceive negative": lambda d: d.i2c_transceive(0x50, [], -1),
    "gpio_set_mode no idx": lambda d: d.gpio_set_mode(),
    "gpio_set_mode swapped enums": lambda d: d.gpio_set_mode(0, V.GPIOPull.UP),
    "gpio_set_mode int dir": lambda d: d.gpio_set_mode(0, 1),
    "gpio_write no args": lambda d: d.gpio_write(),
    "gpio_write str": lambda d: d.gpio_write(0, "yes"),
    "gpio_read no args": lambda d: d.gpio_read(),
    "pwm_write keyword": lambda d: d.pwm_write(0, 0.1, time_b=0.2),
    "pwm_write idx keyword": lambda d: d.pwm_write(idx=0, time_a=0.1, time_b=0.2),
    "pwm_write str": lambda d: d.pwm_write(0, "0.1", 0.2),
    "adc_read keyword": lambda d: d.adc_read(idx=0),
    "adc_read no args": lambda d: d.adc_read(),
    "dac_write keyword": lambda d: d.dac_write(0, val=1),
    "dac_write float": lambda d: d.dac_write(0, 1.5),
    "spi_set_bitorder str": lambda d: d.spi_set_bitorder("yes"),
    "spi_write bytes": lambda d: d.spi_write(b"\x01"),
    "spi_read negative": lambda d: d.spi_read(-1),
    "spi_transceive str": lambda d: d.spi_transceive("ab"),
    "uart_set_config int parity": lambda d: d.uart_set_config(parity=2),
    "uart_set_config stop as parity": lambda d: d.uart_set_config(115200, 8, V.UARTStop.B1),
    "uart_write 300": lambda d: d.uart_write([300]),
    "uart_read negative": lambda d: d.uart_read(-1),
    "lin_set_mode int": lambda d: d.lin_set_mode(0),
    "lin_set_filter int type": lambda d: d.lin_set_filter(1, type=2),
    "lin_set_filter len 2**31": lambda d: d.lin_set_filter(1, len=2**31),
    "lin_write other record": lambda d: d.lin_write(V.CANMessage()),
    "lin_read float id": lambda d: d.lin_read(1.0),
}


@pytest.mark.parametrize("call", REJECTED.values(), ids=list(REJECTED))
def test_rejected_before_any_traffic(sim, dev, call):
    with pytest.raises(TypeError) as err:
        call(dev)
    assert "incompatible" in str(err.value) or "arguments" in str(err.value)
    assert sim.requests() == []


def test_rejection_message_names_the_function_and_signature(sim, dev):
    with pytest.raises(TypeError) as err:
        dev.can_set_mode(1)
    text = str(err.value)
    assert text.startswith("can_set_mode(): incompatible function arguments.")
    assert "(self: vorn.Device, mode: vorn.CANMode, idx: int = 0) -> None" in text


def test_factory_arguments_are_positional_only(sim_factory):
    sim = sim_factory()
    for kwargs in (dict(port=sim.port, baud=115200), dict(arg0=sim.port, arg1=115200)):
        with pytest.raises(TypeError):
            vorn.UARTInterface.get_device(**kwargs)
    with pytest.raises(TypeError):
        vorn.UARTInterface.get_device(sim.port, baud=115200)
    assert sim.requests() == []
    for port in (sim.port, sim.port.encode(), bytearray(sim.port.encode())):
        assert vorn.UARTInterface.get_device(port, 115200).serial() == "VORN-SIM-0001"


def test_get_device_on_missing_port():
    with pytest.raises(RuntimeError) as err:
        vorn.UARTInterface.get_device("/dev/vorn-no-such-port", 115200)
    assert str(err.value) == "couldn't open COM port"


# -- errors: library failures arrive as RuntimeError with their own texts

@pytest.mark.parametrize("call, response", [
    (lambda d: d.num_inst(V.InstID.CAN), h("01")),
    (lambda d: d.num_inst(V.InstID.CAN), h("010203")),
    (lambda d: d.req_max_size(), b""),
    (lambda d: d.can_state(), h("0102")),
    (lambda d: d.can_state(), h("01020304")),
    (lambda d: d.can_set_mode(V.CANMode.NORMAL), h("00")),
    (lambda d: d.can_read(), h("00") * 10),
    (lambda d: d.can_read(), h("0000") + h("00000000") + h("00000000") + h("03") + h("0102")),
    (lambda d: d.can_read(), h("0000") + h("00000000") + h("00000001") + h("41")),
    (lambda d: d.i2c_read(0x50, 0x10002), h("0102")),
    (lambda d: d.gpio_read(0), h("0000")),
    (lambda d: d.adc_read(0), h("000000")),
    (lambda d: d.spi_transceive([1, 2, 3]), h("0102")),
    (lambda d: d.uart_read(1), h("0102")),
    (lambda d: d.lin_mode(), b""),
    (lambda d: d.lin_read(), h("000000")),
    (lambda d: d.lin_read(), h("00") * 13),
], ids=lambda v: "" if callable(v) else v.hex() or "empty")
def test_wrong_response_length(sim, dev, call, response):
    answer(sim, response)
    with pytest.raises(RuntimeError) as err:
        call(dev)
    assert str(err.value) == "unexpected payload length"
    answer(sim, h("0200"))
    assert dev.num_inst(V.InstID.CAN) == 2          # the device is usable again


@pytest.mark.parametrize("code", [7, -1, -32768])
def test_device_status(sim, dev, code):
    answer(sim, retcode=code)
    with pytest.raises(RuntimeError) as err:
        dev.spi_set_freq(1)
    assert str(err.value) == f"bad response {code}"


def test_data_too_long_sends_nothing(sim_factory):
    sim = sim_factory(req_max=128)
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    sim.clear()
    too_long = [
        lambda: dev.echo("x" * 129),
        lambda: dev.custom([0] * 129),
        lambda: dev.i2c_write(0x50, [0] * 127),
        lambda: dev.i2c_transceive(0x50, [0] * 125, 1),
        lambda: dev.spi_write([0] * 129),
        lambda: dev.spi_transceive([0] * 129),
        lambda: dev.uart_write([0] * 129),
        lambda: dev.can_write(V.CANMessage(1, [0] * 65)),
        lambda: dev.lin_write(V.LINMessage(1, [0] * 9)),
    ]
    for call in too_long:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "data too long"
    assert sim.requests() == []
    assert dev.echo("x" * 128) == "x" * 128
    assert sim.requests() == [frame(0, 0, 2, b"x" * 128)]


def test_invalid_utf8_reply_raises_after_the_exchange(sim, dev):
    answer(sim, b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        dev.serial()
    assert sim.requests() == [frame(0, 0, 0)]
    assert dev.serial() == "VORN-SIM-0001"


def test_interpreter_lock_is_held_for_the_whole_exchange(sim, dev):
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.monotonic())

    sim.fault("delay", seconds=0.6)
    worker = threading.Thread(target=spin)
    worker.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        dev.spi_set_freq(1)
        end = time.monotonic()
    finally:
        stop.set()
        worker.join()
    assert end - start >= 0.5
    # While the call waited for the device no other Python thread ran.
    assert not [t for t in stamps if start + 0.05 < t < end - 0.05]
