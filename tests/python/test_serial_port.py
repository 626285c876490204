"""The serial port as the operating system sees it, through the real module:
writes to a peer that stops reading, a forked child, and the reasons behind
failed system calls."""
import errno
import gc
import os
import signal
import subprocess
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



def _wait_for_line(conn):
    conn.recv()


def _start_os_fork():
    """A child that holds its copy of the port until the test lets it go."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    os.close(r)

    def finish():
        os.close(w)
        return os.waitpid(pid, 0)[1]
    return finish


def _start_multiprocessing():
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    parent_end, child_end = ctx.Pipe()
    proc = ctx.Process(target=_wait_for_line, args=(child_end,))
    proc.start()

    def finish():
        parent_end.send(None)
        proc.join(10)
        return proc.exitcode
    return finish


@pytest.mark.parametrize("start_child", [_start_os_fork, _start_multiprocessing],
                         ids=["os_fork", "multiprocessing"])
def test_parent_reopens_while_a_forked_child_lives(sim, start_child):
    """The lock sits on the open file description that the child shares: the
    parent's close must give it up, or its own reopen is refused (EBUSY)."""
    dev = open_device(sim)
    finish = start_child()
    try:
        del dev
        gc.collect()
        dev = open_device(sim)
        assert dev.echo("reopened") == "reopened"
        with pytest.raises(RuntimeError, match="^couldn't open COM port$"):
            open_device(sim)
    finally:
        assert finish() == 0
    assert dev.echo("after the child") == "after the child"


# Each failed system call keeps its fixed message; the reason is the
# RuntimeError's __cause__: (name, port, message, cause type, errno, filename).
# "{sim}" stands for a port that another Device holds.
OPEN_FAILURES = [
    ("missing", "/dev/vorn-no-such-port", "couldn't open COM port", FileNotFoundError, errno.ENOENT,
     "/dev/vorn-no-such-port"),
    ("missing_bare_name", "vorn-no-such-port", "couldn't open COM port", FileNotFoundError, errno.ENOENT,
     "/dev/vorn-no-such-port"),
    ("busy", "{sim}", "couldn't open COM port", OSError, errno.EBUSY, "{sim}"),
    ("not_a_tty", "/dev/null", "couldn't get COM state", OSError, errno.ENOTTY, "/dev/null"),
]


@pytest.mark.parametrize("port, message, cause_type, err, filename",
                         [c[1:] for c in OPEN_FAILURES], ids=[c[0] for c in OPEN_FAILURES])
def test_open_failure_names_its_cause(sim, port, message, cause_type, err, filename):
    holder = open_device(sim)
    port, filename = (value.replace("{sim}", sim.port) for value in (port, filename))
    with pytest.raises(RuntimeError, match="^%s$" % message) as failure:
        vorn.UARTInterface.get_device(port, 115200)
    assert type(failure.value) is RuntimeError
    cause = failure.value.__cause__
    assert type(cause) is cause_type
    assert (cause.errno, cause.strerror, cause.filename) == (err, os.strerror(err), filename)
    assert holder.serial() == "VORN-SIM-0001"


def test_read_from_a_port_that_hung_up_names_its_cause(sim):
    """The device goes away while the host waits for its answer."""
    dev = open_device(sim)
    sim.fault("delay", seconds=5)
    killer = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -9 %d" % sim.pid])
    try:
        with pytest.raises(RuntimeError, match="^read failed$") as failure:
            dev.echo("are you there")
    finally:
        killer.wait()
    cause = failure.value.__cause__
    assert isinstance(cause, OSError) and cause.errno == errno.EIO
    assert cause.filename == sim.port
