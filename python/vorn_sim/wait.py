"""How vorn-sim waits for its descriptors: poll() where it works on ttys,
select() on macOS, whose poll() does not support tty devices.

`vorn-sim --wait select` (or VORN_SIM_WAIT=select) picks the macOS way on any
system, so that both ways are tested on Linux.
"""
import errno
import os
import select
import sys

WAYS = ("poll", "select")


def default_way():
    """The way VORN_SIM_WAIT names, else the platform's own."""
    way = os.environ.get("VORN_SIM_WAIT", "").strip().lower()
    if way:
        if way not in WAYS:
            raise ValueError("VORN_SIM_WAIT is %r: use poll or select" % way)
        return way
    return "select" if sys.platform == "darwin" else "poll"


def wait(way, reads, writes, timeout_ms):
    """Waits at most timeout_ms (None: no limit) for any of `reads` to become
    readable or `writes` writable. Returns (readable, writable) as sets; a
    descriptor that hung up or failed counts as ready, so that its read or
    write finds out what happened."""
    if way == "select":
        return _select(reads, writes, timeout_ms)
    return _poll(reads, writes, timeout_ms)


def _poll(reads, writes, timeout_ms):
    poller = select.poll()
    for fd in set(reads) | set(writes):
        poller.register(fd, (select.POLLIN if fd in reads else 0) | (select.POLLOUT if fd in writes else 0))
    readable, writable = set(), set()
    failed = select.POLLHUP | select.POLLERR | select.POLLNVAL
    for fd, events in poller.poll(timeout_ms):
        if fd in reads and events & (select.POLLIN | failed):
            readable.add(fd)
        if fd in writes and events & (select.POLLOUT | failed):
            writable.add(fd)
    return readable, writable


def _select(reads, writes, timeout_ms):
    try:
        readable, writable, _ = select.select(list(reads), list(writes), [],
                                              None if timeout_ms is None else timeout_ms / 1000.0)
    except ValueError as e:          # a descriptor at or past FD_SETSIZE
        raise OSError(errno.EMFILE, "select() cannot wait for descriptor %d: %s"
                      % (max(list(reads) + list(writes)), e)) from None
    return set(readable), set(writable)
