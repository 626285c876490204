"""The serial port as the operating system sees it, through the real module:
writes to a peer that stops reading, a forked child, and the reasons behind
failed system calls."""
import gc
import os
import signal
import time

import pytest

vorn = pytest.importorskip("vorn")


def open_device(sim):
    return vorn.UARTInterface.get_device(sim.port, 115200)


def test_write_to_a_stopped_peer_fails_instead_of_blocking(sim_factory):
    """A frame larger than the pty's buffer to a peer that reads nothing."""
    sim = sim_factory(req_max=65535)
    dev = open_device(sim)
    os.kill(sim.pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^write failed$") as failure:
            dev.custom([0xA5] * 65535)
        took = time.monotonic() - start
    finally:
        os.kill(sim.pid, signal.SIGCONT)
    print("stalled write failed after %.3f s" % took)
    # The pty may free a little buffer space late, without waking the writer:
    # those bytes are progress and restart the 2 s once.
    assert 2.0 <= took < 6.5
    assert isinstance(failure.value.__cause__, TimeoutError)
    assert failure.value.__cause__.filename == sim.port
    # What follows on the same port is covered in C++ (test_serial.cpp):
    # vorn-sim would take the next request for the rest of the cut frame.


TIOCGEXCL = 0x80045440  # Linux: reads a tty's exclusive-mode flag


def port_descriptor(path):
    """The module's own descriptor of the port, found in /proc."""
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name) == path:
                return int(name)
        except OSError:
            pass
    raise AssertionError("no descriptor open on " + path)


def exclusive(fd):
    import fcntl
    import struct
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0


def test_forked_child_dropping_its_device_keeps_the_parents_claim(sim):
    dev = open_device(sim)
    fd = port_descriptor(sim.port)
    assert exclusive(fd)
    pid = os.fork()
    if pid == 0:
        del dev
        gc.collect()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert exclusive(fd), "the child gave up the parent's exclusive claim"
    with pytest.raises(RuntimeError, match="^couldn't open COM port$"):
        open_device(sim)
    assert dev.echo("still mine") == "still mine"
