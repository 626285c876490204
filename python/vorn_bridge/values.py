"""Numbers, byte lists, durations and line settings as users write them, for
the command's arguments and the page's fields alike. Each error shows an
example, as argparse prints it after the option's name."""
import argparse
import decimal
import re


class BadValue(argparse.ArgumentTypeError, ValueError):
    """What was written is not a value of that kind: argparse shows the
    message as it is, and anything else catches it as a ValueError."""


def _fail(text, expected):
    raise BadValue("%r: expected %s" % (text, expected))


def parse_int(text, expected="a number such as 80, 0x50 or 0b1010000"):
    """An integer as written in Python: 80, 0x50, 0b1010000, 1_000."""
    try:
        return int(text.replace("_", ""), 0)
    except ValueError:
        _fail(text, expected)


def ranged(low, high, what=None, hexa=False):
    """An integer type limited to low..high; the error shows the range in hex
    with `hexa`."""
    shown = ("0x%x-0x%x" % (low, high)) if hexa else ("%d-%d" % (low, high))
    expected = "%s %s" % (what or "a number", shown)

    def convert(text):
        value = parse_int(text, expected)
        if not low <= value <= high:
            _fail(text, expected)
        return value
    convert.__name__ = what or "number"
    convert.__doc__ = "An integer: %s." % expected
    return convert


count = ranged(0, 65535, "a count")
index = ranged(0, 65535, "an index")
i2c_address = ranged(0, 0x7F, "a 7-bit address", hexa=True)
byte_value = ranged(0, 255, "a byte")

BYTES_EXAMPLE = "bytes in hex as 01 02, 0x01 0x02, 01:02:03 or 010203"
_HEX = re.compile(r"^[0-9a-fA-F]+$")


def hex_bytes(data):
    """Bytes as the commands print them: `01 a2 ff`."""
    return " ".join("%02x" % b for b in data)


def _byte(text, word):
    """One byte of a word: one or two hex digits, 0x allowed before them."""
    digits = text[2:] if text[:2].lower() == "0x" else text
    if len(digits) > 2 and _HEX.match(digits):
        _fail(word, "each byte 0-255 (0x00-0xff); several bytes as 01 02 or 0102")
    if not (1 <= len(digits) <= 2 and _HEX.match(digits)):
        _fail(word, BYTES_EXAMPLE)
    return int(digits, 16)


def byte_list(text):
    """Bytes as a hex dump writes them, in one or more words: `0x01`, `01:02:03`,
    `010203`. Every digit is hexadecimal, whatever it starts with: `0b01` is
    the bytes 0b 01 (a pasted dump never changes meaning), `10` is 0x10; a
    single digit is the same either way."""
    out = []
    for word in text.split():
        if ":" in word:
            out += [_byte(part, word) for part in word.split(":")]
        elif word[:2].lower() == "0x":
            out.append(_byte(word, word))
        elif len(word) > 1 and len(word) % 2:
            if not _HEX.match(word):
                _fail(word, BYTES_EXAMPLE)
            _fail(word, BYTES_EXAMPLE + " (an even number of hex digits)")
        else:
            out += [_byte(word[i:i + 2], word) for i in range(0, len(word), 2)]
    return out


def flatten(words):
    """The byte lists of several positional words, in order."""
    return [b for word in words for b in word]


_UNITS = {"s": 0, "ms": -3, "us": -6, "ns": -9}     # powers of ten of a second
_TIME = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(s|ms|us|ns)?\s*")


def _time(text):
    """The exact value of a time in seconds, as a Decimal."""
    m = _TIME.fullmatch(text)
    if not m:
        _fail(text, "a time such as 0.001, 1ms, 20us or 500ns")
    return decimal.Decimal(m.group(1)).scaleb(_UNITS[m.group(2) or "s"])


def duration(text):
    """Seconds, or a number with a unit: 1.5ms, 20us, 100ns, 0.5s."""
    return float(_time(text))


def frequency(text):
    """Hertz, with an optional k or M: 1000000, 1M, 400k."""
    m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([kKM]?)(?:[hH][zZ])?\s*", text)
    if not m:
        _fail(text, "a frequency such as 1000000, 1M or 400k")
    value = float(m.group(1)) * {"": 1, "k": 1e3, "K": 1e3, "M": 1e6}[m.group(2)]
    if not 1 <= value <= 0x7FFFFFFF or value != int(value):
        _fail(text, "a whole number of hertz, 1 to 2147483647")
    return int(value)


PARITY = {"N": "NONE", "O": "ODD", "E": "EVEN", "M": "MARK", "S": "SPACE"}
STOP = {"0.5": "B0_5", "1": "B1", "1.5": "B1_5", "2": "B2"}
LINE_EXAMPLE = "BAUD[,BITS PARITY STOP], e.g. 9600 or 9600,8N1 or 19200,7E2"


def line_settings(text):
    """UART line settings: `9600` or `9600,8N1` (bits 5-9, parity N/O/E/M/S,
    stop bits 0.5, 1, 1.5 or 2). Returns (baud, bits, parity name, stop name)."""
    m = re.fullmatch(r"\s*([0-9]+)\s*(?:[,:]\s*([5-9])([NOEMSnoems])(0\.5|1\.5|1|2))?\s*", text)
    if not m or int(m.group(1)) <= 0 or int(m.group(1)) > 0x7FFFFFFF:
        _fail(text, LINE_EXAMPLE)
    if m.group(2) is None:
        return int(m.group(1)), 8, "NONE", "B1"
    return int(m.group(1)), int(m.group(2)), PARITY[m.group(3).upper()], STOP[m.group(4)]


CAN_ID_EXAMPLE = "hex as candump writes it, e.g. 123, 0x123 or 18DA00F1"


def can_id(text, expected=None):
    """A CAN identifier as candump and cansend write it: hex, with or
    without 0x (`123` is 0x123), 0x0-0x1FFFFFFF."""
    expected = expected or "an identifier 0x0-0x1fffffff, " + CAN_ID_EXAMPLE
    digits = text.strip().replace("_", "")
    if digits[:2].lower() == "0x":
        digits = digits[2:]
    elif digits[:2].lower() == "0b":
        # Binary elsewhere, hex digits here: either reading could be meant.
        _fail(text, "hex (0b1 would be 0xb1): write 0x%s or the value in hex" % digits[2:])
    if not _HEX.match(digits) or int(digits, 16) > 0x1FFFFFFF:
        _fail(text, expected)
    return int(digits, 16)


can_id.__name__ = "identifier"


def can_filter(text):
    """`ID:MASK` as candump writes it (hex without prefix, or with 0x)."""
    ident, sep, mask = text.partition(":")
    expected = "ID:MASK in hex, e.g. 123:7FF or 0x18DA0000:0x1FFF0000"
    if not sep:
        _fail(text, expected)
    return can_id(ident, expected), can_id(mask, expected)


def level(text):
    """A logic level: 0/1, low/high, off/on."""
    words = {"0": False, "1": True, "low": False, "high": True, "off": False, "on": True}
    try:
        return words[text.lower()]
    except KeyError:
        _fail(text, "a level: 0, 1, low, high, off or on")


PWM_MAX_NS = 0x7FFFFFFF     # the bridge takes nanoseconds as a signed 32-bit value


def pwm_time(text):
    """Seconds or a time with a unit, in whole nanoseconds: the bridge's unit,
    so 0.4ns would silently become 0."""
    ns = _time(text).scaleb(9)
    if ns != ns.to_integral_value():
        _fail(text, "a whole number of nanoseconds, the bridge's unit (%s is %s ns)"
              % (text.strip(), ns.normalize()))
    if ns > PWM_MAX_NS:
        _fail(text, "at most 2.147 s")
    return float(ns.scaleb(-9))


def listen_address(text):
    """HOST:PORT for a server to listen on ([::1]:8080 for IPv6; port 0: any free one)."""
    host, sep, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise BadValue("%r: an IPv6 address goes in brackets: [%s]:PORT" % (text, host))
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        _fail(text, "HOST:PORT, e.g. 127.0.0.1:8080 or 0.0.0.0:0 (0: a free port)")
    return host, int(port)
