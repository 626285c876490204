"""Byte sequences in and out of the module: the direct path for exact lists,
tuples and bytearrays must accept and refuse exactly what pybind11's generic
sequence conversion does, and hand back plain lists of ints. Each case goes
through the virtual device, which echoes custom payloads back."""
import array
import struct

import pytest

import vorn
from vorn_sim.testing import SimProcess


@pytest.fixture(scope="module")
def link():
    with SimProcess(req_max=65535, resp_max=65535) as sim:
        yield sim, vorn.UARTInterface.get_device(sim.port, 115200)


@pytest.fixture
def sim(link):
    link[0].clear()
    return link[0]


@pytest.fixture
def dev(link, sim):
    return link[1]


class Index:
    """A numpy-like scalar: an integer through __index__ only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntOnly:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class MyInt(int):
    pass


class MyList(list):
    pass


class SevenList(list):
    """A list subclass whose items read differently from what it stores."""

    def __getitem__(self, i):
        return 7


class MyTuple(tuple):
    pass


class SevenBytearray(bytearray):
    def __getitem__(self, i):
        return 7


LONG = [i & 0xFF for i in range(4096)]

# input -> the payload bytes that must reach the device
ACCEPTED = {
    "list": ([0, 1, 255], b"\x00\x01\xff"),
    "tuple": ((0, 1, 255), b"\x00\x01\xff"),
    "bytearray": (bytearray(b"\x00\x80\xff"), b"\x00\x80\xff"),
    "empty list": ([], b""),
    "empty tuple": ((), b""),
    "empty bytearray": (bytearray(), b""),
    "long list": (LONG, bytes(LONG)),
    "long tuple": (tuple(LONG), bytes(LONG)),
    "long bytearray": (bytearray(LONG), bytes(LONG)),
    "range": (range(3), b"\x00\x01\x02"),
    "bools": ([True, False, 2], b"\x01\x00\x02"),
    "bool after many ints": (LONG + [True], bytes(LONG) + b"\x01"),
    "__index__ items": ([Index(5), 6], b"\x05\x06"),
    "__index__ after many ints": (LONG + [Index(9)], bytes(LONG) + b"\x09"),
    "__int__ item": ([IntOnly(3)], b"\x03"),
    "int subclass": ([MyInt(255), 0], b"\xff\x00"),
    "list subclass": (MyList([1, 2]), b"\x01\x02"),
    "list subclass reading 7": (SevenList([1, 2, 3]), b"\x07\x07\x07"),
    "tuple subclass": (MyTuple((9, 8)), b"\x09\x08"),
    "bytearray subclass reading 7": (SevenBytearray(b"\x01\x02"), b"\x07\x07"),
    "array": (array.array("B", [1, 2]), b"\x01\x02"),
    "memoryview": (memoryview(b"\x01\x02"), b"\x01\x02"),
}

REFUSED = {
    "bytes": b"\x01",
    "str": "ab",
    "int": 3,
    "None": None,
    "set": {1},
    "256": [0, 256],
    "-1": [-1],
    "huge": [2**70],
    "huge negative": [-2**70],
    "float": [1.0],
    "float in tuple": (1, 2.0),
    "str item": ["a"],
    "bytes item": [b"a"],
    "None item": [None],
    "nested": [[1]],
    "256 after many ints": LONG + [256],
    "float after many ints": LONG + [1.5],
    "bad __index__": [Index(256)],
    "out of range before __index__": [300, Index(1)],
    "bool then 256": [True, 256],
    "int subclass 256": [MyInt(256)],
}


@pytest.mark.parametrize("data, payload", ACCEPTED.values(), ids=list(ACCEPTED))
def test_accepted_sequences_send_their_bytes(sim, dev, data, payload):
    result = dev.custom(data)
    assert sim.requests() == [struct.pack("<4H", 0, 0, 5, len(payload)) + payload]
    assert result == list(payload)
    assert type(result) is list and all(type(b) is int for b in result)


@pytest.mark.parametrize("data", REFUSED.values(), ids=list(REFUSED))
def test_refused_sequences_raise_before_any_traffic(sim, dev, data):
    with pytest.raises(TypeError, match=r"^custom\(\): incompatible function arguments"):
        dev.custom(data)
    msg = vorn.CANMessage(1, [4])
    with pytest.raises(TypeError):
        msg.data = data
    assert msg.data == [4]
    assert sim.requests() == []


def test_every_byte_value_round_trips(dev):
    values = list(range(256)) * 16
    assert dev.custom(values) == values
    assert dev.spi_transceive(tuple(values)) == values
    assert vorn.CANMessage(1, bytearray(values)).data == values


def test_input_is_left_unchanged(dev):
    data = [1, 2, 3]
    buf = bytearray(b"\x01\x02")
    dev.custom(data)
    dev.custom(buf)
    assert data == [1, 2, 3] and buf == bytearray(b"\x01\x02")
