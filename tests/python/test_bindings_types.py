"""Enumerations and record classes, without a device."""
import gc
import operator
import pickle

import pytest

import vorn

ENUMS = {
    "InstID": ["METADATA", "CAN", "I2C", "GPIO", "PWM", "ADC", "DAC", "SPI", "UART", "LIN"],
    "CANMode": ["NORMAL", "LOOPBACK", "LISTENONLY"],
    "I2CFreq": ["STANDARD", "FAST", "FAST_PLUS", "HIGH", "ULTRA"],
    "GPIODir": ["INPUT", "OUTPUT", "OPEN_DRAIN", "OPEN_SOURCE"],
    "GPIOPull": ["NONE", "UP", "DOWN", "BOTH"],
    "UARTParity": ["NONE", "ODD", "EVEN", "MARK", "SPACE"],
    "UARTStop": ["B0_5", "B1", "B1_5", "B2"],
    "LINMode": ["COMMANDER", "RESPONDER"],
    "LINChecksum": ["CLASSIC", "ENHANCED", "AUTO"],
}
# Every member's value is its position in the table above.
MEMBERS = [(name, member, value)
           for name, members in ENUMS.items() for value, member in enumerate(members)]

by_enum = pytest.mark.parametrize("name", list(ENUMS))
by_member = pytest.mark.parametrize("name, member, value", MEMBERS)


# -- enumerations

@by_enum
def test_members_in_registration_order(name):
    enum = getattr(vorn, name)
    assert list(enum.__members__) == ENUMS[name]
    assert [m.value for m in enum.__members__.values()] == list(range(len(ENUMS[name])))
    doc = enum.__doc__
    assert "Members:" in doc
    positions = [doc.index(m, doc.index("Members:")) for m in ENUMS[name]]
    assert positions == sorted(positions)


@by_member
def test_member_value_name_and_text(name, member, value):
    m = getattr(getattr(vorn, name), member)
    assert (m.value, int(m), operator.index(m), m.name) == (value, value, value, member)
    assert str(m) == f"{name}.{member}"
    assert repr(m) == f"<{name}.{member}: {value}>"
    assert hash(m) == hash(value)
    assert getattr(vorn, name)(value) == m
    assert getattr(vorn, name)(value=value) is not m   # a new instance, equal by value


@by_member
def test_member_equals_nothing_but_its_own_enumeration(name, member, value):
    m = getattr(getattr(vorn, name), member)
    assert m != value and not (m == value)
    assert not isinstance(m, int)
    for other in ENUMS:
        if other != name and value < len(ENUMS[other]):
            twin = getattr(vorn, other)(value)
            assert m != twin and not (m == twin), other


@by_enum
def test_no_arithmetic_no_ordering(name):
    a, b = getattr(vorn, name)(0), getattr(vorn, name)(1)
    for op in (operator.lt, operator.le, operator.gt, operator.ge,
               operator.or_, operator.and_, operator.xor, operator.add):
        with pytest.raises(TypeError):
            op(a, b)
    with pytest.raises(TypeError):
        ~a  # noqa: B018


@by_enum
def test_value_naming_no_member_is_accepted(name):
    enum = getattr(vorn, name)
    for value in (99, -1, 2**31 - 1, -2**31):
        e = enum(value)
        assert (e.value, e.name) == (value, "???")
        assert repr(e) == f"<{name}.???: {value}>"
        assert str(e) == f"{name}.???"


@by_enum
@pytest.mark.parametrize("bad", [1.0, "1", None, 2**31, -2**31 - 1])
def test_constructor_takes_only_a_32_bit_integer(name, bad):
    with pytest.raises(TypeError):
        getattr(vorn, name)(bad)


@by_enum
@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_keeps_the_value(name, protocol):
    enum = getattr(vorn, name)
    for value in (1, 77):
        copy = pickle.loads(pickle.dumps(enum(value), protocol=protocol))
        assert type(copy) is enum and copy == enum(value) and copy.value == value
    assert enum(1).__getstate__() == 1


def test_value_and_name_are_read_only():
    with pytest.raises(AttributeError):
        vorn.CANMode.NORMAL.value = 3
    with pytest.raises(AttributeError):
        vorn.CANMode.NORMAL.name = "X"


def test_uartstop_b1_5_and_canmode_7():
    assert vorn.UARTStop.B1_5.value == 2
    assert vorn.UARTStop(2) == vorn.UARTStop.B1_5 and vorn.UARTStop(2).name == "B1_5"
    assert vorn.CANMode(7).name == "???"
    assert vorn.GPIODir.INPUT != vorn.GPIOPull.NONE
    assert vorn.InstID.CAN != 1 and vorn.InstID.CAN.value == 1 and int(vorn.InstID.CAN) == 1


# -- CANMessage

def fields(msg):
    return msg.id, msg.ext, msg.fd, msg.brs, msg.rtr, msg.data


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (0, False, False, False, False, [])),
    ((0x123, 8), {}, (0x123, False, False, False, True, [0] * 8)),
    ((0x123, [1, 2, 3]), {}, (0x123, False, False, False, False, [1, 2, 3])),
    ((0x123, (1, 2)), {}, (0x123, False, False, False, False, [1, 2])),
    ((0x123, bytearray(b"\x01\xff")), {}, (0x123, False, False, False, False, [1, 255])),
    ((0x123, range(3)), {}, (0x123, False, False, False, False, [0, 1, 2])),
    ((0x123, 0), {}, (0x123, False, False, False, True, [])),
    ((0x123, []), {}, (0x123, False, False, False, False, [])),
    ((0x7FF, []), {}, (0x7FF, False, False, False, False, [])),
    ((0x800, []), {}, (0x800, True, False, False, False, [])),
    ((-1, 0), {}, (-1, True, False, False, True, [])),
    ((0x7FF, 1), {}, (0x7FF, False, False, False, True, [0])),
    ((0x800, 1), {}, (0x800, True, False, False, True, [0])),
    ((0x18DAF110, [], True, True), {}, (0x18DAF110, True, True, True, False, [])),
    ((), dict(id=5, req_len=2, brs=True), (5, False, False, True, True, [0, 0])),
    ((), dict(id=5, data=[7], fd=True), (5, False, True, False, False, [7])),
    ((5,), dict(data=range(2)), (5, False, False, False, False, [0, 1])),
    ((True, 1), {}, (1, False, False, False, True, [0])),
])
def test_canmessage_constructors(args, kwargs, expected):
    assert fields(vorn.CANMessage(*args, **kwargs)) == expected


@pytest.mark.parametrize("args, kwargs", [
    ((0x123, b"\x01"), {}), ((0x123, "ab"), {}), ((0x123, 1.5), {}), ((0x123, [256]), {}),
    ((0x123, [-1]), {}), ((0x123, [1.0]), {}), ((0xFFFFFFFF, 0), {}), ((0x123,), {}),
    ((0x123, 8), dict(data=[1])), ((), dict(id=1, req_len=1, data=[1])),
    ((0x123, [1], "fd"), {}),
])
def test_canmessage_constructor_rejects(args, kwargs):
    with pytest.raises(TypeError):
        vorn.CANMessage(*args, **kwargs)


def test_canmessage_negative_req_len_is_a_length_error():
    with pytest.raises(ValueError) as err:
        vorn.CANMessage(0x123, -1)
    assert str(err.value) == "vector too long"


@pytest.mark.parametrize("msg, text", [
    (vorn.CANMessage(0x123, [1, 0, 0xAB]),
     "CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,data={0x1,0,0xab,})"),
    (vorn.CANMessage(0x7DF, 8), "CANMessage(id=0x7df,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0x8)"),
    (vorn.CANMessage(), "CANMessage(id=0,ext=0,fd=0,brs=0,rtr=0,data={})"),
    (vorn.CANMessage(0x18DAF110, [], True, True),
     "CANMessage(id=0x18daf110,ext=0x1,fd=0x1,brs=0x1,rtr=0,data={})"),
    (vorn.CANMessage(-1, [255]), "CANMessage(id=0xffffffff,ext=0x1,fd=0,brs=0,rtr=0,data={0xff,})"),
    (vorn.LINMessage(0x10, [0x12, 0], vorn.LINChecksum.ENHANCED),
     "LINMessage(id=0x10,type=enhanced,data={0x12,0,})"),
    (vorn.LINMessage(), "LINMessage(id=0,type=classic,data={})"),
    (vorn.LINMessage(0x3C, [], vorn.LINChecksum.AUTO), "LINMessage(id=0x3c,type=auto,data={})"),
    (vorn.LINMessage(0, [1], vorn.LINChecksum(3)), "LINMessage(id=0,type=unknown,data={0x1,})"),
])
def test_record_text_forms(msg, text):
    assert repr(msg) == text
    assert str(msg) == text


@pytest.mark.parametrize("cls", [vorn.CANMessage, vorn.LINMessage])
def test_data_reads_a_copy_and_assignment_replaces(cls):
    msg = cls()
    got = msg.data
    got.append(4)
    assert msg.data == []
    msg.data = [4]
    assert msg.data == [4]
    msg.data = bytearray(b"\x01\x02")
    assert msg.data == [1, 2]
    msg.data = (9,)
    assert msg.data == [9] and msg.data is not msg.data
    for bad in ([256], [-1], [1.0], b"\x01", "a", 3):
        with pytest.raises(TypeError):
            msg.data = bad
    assert msg.data == [9]


def test_canmessage_fields_are_independent():
    msg = vorn.CANMessage(0x123, [1])
    msg.id = 0x800
    assert msg.ext is False            # not recomputed
    msg.id = -1
    assert msg.id == -1
    with pytest.raises(TypeError):
        msg.id = 0xFFFFFFFF
    with pytest.raises(TypeError):
        msg.id = 1.0
    msg.rtr = 1
    msg.fd = None
    assert (msg.rtr, msg.fd) == (True, False)
    with pytest.raises(TypeError):
        msg.brs = "yes"
    assert fields(msg) == (-1, False, False, False, True, [1])


def test_records_compare_by_identity():
    a, b = vorn.CANMessage(), vorn.CANMessage()
    assert a != b and a == a
    assert vorn.LINMessage() != vorn.LINMessage()


# -- LINMessage

def test_linmessage_constructors():
    m = vorn.LINMessage(0x10, [0x12, 0])
    assert (m.id, m.type, m.data) == (0x10, vorn.LINChecksum.ENHANCED, [0x12, 0])
    m = vorn.LINMessage()
    assert (m.id, m.type, m.data) == (0, vorn.LINChecksum.CLASSIC, [])
    m = vorn.LINMessage(id=1, data=(2,), type=vorn.LINChecksum.AUTO)
    assert (m.id, m.type, m.data) == (1, vorn.LINChecksum.AUTO, [2])
    for args in [(1, [2], 1), (1, [2], vorn.CANMode.LOOPBACK), (1, b"\x02"), (1,)]:
        with pytest.raises(TypeError):
            vorn.LINMessage(*args)


def test_linmessage_type_refers_into_the_record():
    msg = vorn.LINMessage(0x10, [], vorn.LINChecksum.CLASSIC)
    seen = msg.type
    msg.type = vorn.LINChecksum.AUTO
    assert seen == vorn.LINChecksum.AUTO
    del msg
    gc.collect()
    assert seen.value == 2          # the field keeps its record alive
    with pytest.raises(TypeError):
        vorn.LINMessage().type = 1
