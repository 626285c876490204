"""What the parts share: their errors, each saying which part and where, range
checks and progress reports."""


class PartError(RuntimeError):
    """A memory part misbehaved or cannot be driven. `address` is the memory
    address the operation had reached, or None."""

    def __init__(self, text, address=None):
        super().__init__(text)
        self.address = address


class UnknownPart(PartError):
    """The part did not identify itself in a way this package understands."""


class PartBusy(PartError):
    """The part was still busy (or not acknowledging) past its time-out."""


class WriteEnableError(PartError):
    """A write enable did not latch: the part would ignore the erase or program."""


class VerifyError(PartError):
    """What was read back differs from what was written."""


def hex_address(address):
    return "0x%06x" % address


def first_difference(base, expected, actual):
    """VerifyError for the first byte where `actual` differs from `expected`
    (both starting at memory address `base`), or None when they agree."""
    if expected == actual:
        return None
    n = min(len(expected), len(actual))
    i = next((i for i in range(n) if expected[i] != actual[i]), n)
    differing = sum(1 for a, b in zip(expected, actual) if a != b) + abs(len(expected) - len(actual))
    if i < n:
        what = "expected 0x%02x, read 0x%02x" % (expected[i], actual[i])
    else:
        what = "read %d bytes instead of %d" % (len(actual), len(expected))
    return VerifyError("read-back differs at %s: %s (%d byte%s differ in %s..%s)" % (
        hex_address(base + i), what, differing, "" if differing == 1 else "s",
        hex_address(base), hex_address(base + len(expected))), base + i)


def check_readback(where, base, expected, actual):
    """Raises VerifyError, naming `where`, unless `actual` read from `base` is `expected`."""
    error = first_difference(base, expected, actual)
    if error is not None:
        raise VerifyError("%s: %s" % (where, error), error.address)


def check_range(what, offset, length, size):
    """ValueError unless [offset, offset + length) lies inside a part of `size` bytes."""
    if offset < 0 or length < 0 or offset + length > size:
        raise ValueError("%s 0x%x..0x%x is outside the part (0x0..0x%x, %d bytes)"
                         % (what, offset, offset + length, size, size))


class Progress:
    """Reports (stage, done, total) to a callback, if there is one."""

    def __init__(self, callback, stage, total):
        self.callback, self.stage, self.total, self.done = callback, stage, total, 0
        self.add(0)

    def add(self, n):
        self.done += n
        if self.callback is not None:
            self.callback(self.stage, self.done, self.total)


def as_stage(progress, stage):
    """The callback with its stage name replaced, for an operation run as part of another."""
    if progress is None:
        return None
    return lambda _, done, total: progress(stage, done, total)
