"""vorn-sim tells its host's own close from another program's on the same pty."""
import errno
import fcntl
import os
import struct
import subprocess
import sys

TIOCGEXCL = 0x80045440

# A second program that tries the port while the host's request is at the
# device: as root it gets past TIOCEXCL, finds the host's lock and closes.
SECOND_OPENER = r"""
import json, socket, sys
import vorn
control, port = sys.argv[1:]
with socket.socket(socket.AF_UNIX) as s:
    s.connect(control)
    replies = s.makefile("rb")
    print("ready", flush=True)
    while True:
        s.sendall(b'{"op": "requests"}\n')
        if json.loads(replies.readline())["result"]:
            break
try:
    vorn.UARTInterface.get_device(port, 115200)
    print("opened")
except RuntimeError as e:
    print(e)
"""


def _exclusive(port):
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    except OSError as e:
        return e.errno == errno.EBUSY
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] == 1
    finally:
        os.close(fd)


def test_a_refused_second_opener_leaves_the_host_alone(sim, dev):
    sim.clear()
    with subprocess.Popen([sys.executable, "-c", SECOND_OPENER, sim.control_path, sim.port],
                          stdout=subprocess.PIPE, text=True) as second:
        try:
            assert second.stdout.readline() == "ready\n"
            sim.fault("delay", seconds=1.5)
            assert dev.echo("in flight") == "in flight"
            assert second.stdout.read() == "couldn't open COM port\n"
        finally:
            second.kill()
    assert _exclusive(sim.port), "the host still holds the port alone"
    assert dev.echo("after") == "after"
