"""Nothing accumulates: failed opens leave no descriptor behind, and many calls,
failing ones included, leave the process's memory flat. The figures are
printed (run with -s to see them); the bounds are generous."""
import gc
import os
import time
import tracemalloc

import pytest

vorn = pytest.importorskip("vorn")

OPENS = 10_000
CALLS = 100_000


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def failure(call):
    """The exception that call() raises, or None."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the caller checks the kind
        return e
    return None


@pytest.mark.parametrize("case", ["missing_port", "busy_port", "refused_limits"])
def test_failed_opens_leave_no_descriptor(sim_factory, case):
    holder = None
    if case == "missing_port":
        port, message = "/dev/vorn-no-such-port", "couldn't open COM port"
    elif case == "busy_port":
        sim = sim_factory()
        port, message = sim.port, "couldn't open COM port"
        holder = vorn.UARTInterface.get_device(port, 115200)
    else:
        sim = sim_factory(req_max=100)  # each open costs one exchange
        port, message = sim.port, "maximum packet size too small"

    def attempt():
        e = failure(lambda: vorn.UARTInterface.get_device(port, 115200))
        assert isinstance(e, RuntimeError) and str(e) == message, repr(e)

    attempt()
    gc.collect()
    before = fd_count()
    start = time.monotonic()
    for _ in range(OPENS):
        attempt()
    gc.collect()
    print("\n%s: %d failed opens in %.2f s, descriptors %d -> %d"
          % (case, OPENS, time.monotonic() - start, before, fd_count()))
    assert fd_count() == before
    if holder is not None:
        assert holder.serial() == "VORN-SIM-0001", "the refused openers disturbed the holder"


def test_many_calls_leave_memory_flat(sim, dev):
    # Every I2C request is refused by the device; everything else is answered.
    sim.fault("status", code=7, count=0, periph_id=int(vorn.InstID.I2C.value))
    too_long = "x" * (dev.req_max_size() + 1)
    msg = vorn.CANMessage(0x123, [1, 2, 3])
    expected = [
        (lambda: dev.echo("hello"), None),
        (lambda: dev.i2c_read(0x50, 4), "bad response 7"),
        (lambda: dev.echo(too_long), "data too long"),
        (lambda: dev.custom([1] * len(too_long)), "data too long"),
        (lambda: dev.can_write(vorn.CANMessage(1, [0] * 65)), "data too long"),
        (lambda: dev.echo(123), TypeError),
        (lambda: dev.custom([256]), TypeError),
        (lambda: dev.spi_read(-1), TypeError),
        (lambda: vorn.CANMessage(1, -1), ValueError),
        (lambda: repr(msg), None),
    ]

    def check(call, outcome):
        e = failure(call)
        if outcome is None:
            assert e is None, repr(e)
        elif isinstance(outcome, str):
            assert isinstance(e, RuntimeError) and str(e) == outcome, repr(e)
        else:
            assert type(e) is outcome, repr(e)

    def run(rounds):
        for _ in range(rounds):
            for call, outcome in expected:
                check(call, outcome)

    rounds = CALLS // len(expected)
    tracemalloc.start()
    try:
        run(rounds // 10)  # warm-up: caches, interned strings, free lists
        gc.collect()
        traced_before, rss_before = tracemalloc.get_traced_memory()[0], rss_bytes()
        start = time.monotonic()
        run(rounds)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        rss_growth = rss_bytes() - rss_before
    finally:
        tracemalloc.stop()
    print("\n%d calls (%d exchanges) in %.1f s: traced memory %+d bytes, resident %+d KB"
          % (rounds * len(expected), rounds * 2, time.monotonic() - start, traced_growth, rss_growth // 1024))
    assert traced_growth < 100 * 1024
    assert rss_growth < 5 * 1024 * 1024
