"""Which ports are worth probing, and `python -m vorn_cli.probe PORT BAUD`:
one port's probe as a JSON line, run in a process of its own so that several
ports are probed at once."""
import json
import os
import stat
import sys

# Linux terminals that are never a bridge, by device number. Opening the
# multiplexer makes a new pty; the others are the user's own terminal.
_LINUX_NEVER = {(5, 0): "the controlling terminal", (5, 1): "the system console",
                (5, 2): "the pty multiplexer"}
_NAMES_NEVER = {"tty": "the controlling terminal", "console": "the system console",
                "ptmx": "the pty multiplexer"}


def why_not_probed(path):
    """Why `path` cannot be a bridge and is left unopened, or None. A path that
    does not exist is probed, so that the reason it cannot be opened shows."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISCHR(st.st_mode):
        return "not a terminal"
    if not sys.platform.startswith("linux"):
        never = _NAMES_NEVER.get(os.path.basename(os.path.realpath(path)))
        return never or (None if _opens_as_terminal(path) else "not a terminal")
    number = (os.major(st.st_rdev), os.minor(st.st_rdev))
    if number in _LINUX_NEVER:
        return _LINUX_NEVER[number]
    if number[0] == 4 and number[1] < 64:
        return "a virtual console"
    # sysfs tells a terminal without opening the device, whose opening may
    # have effects of its own (a watchdog starts counting).
    subsystem = "/sys/dev/char/%d:%d/subsystem" % number
    if os.path.exists(subsystem):
        return None if os.path.basename(os.path.realpath(subsystem)) == "tty" else "not a terminal"
    return None if _opens_as_terminal(path) else "not a terminal"


def _opens_as_terminal(path):
    """For terminals sysfs does not list (a pty's slave): opened without
    becoming the controlling terminal, and without waiting for a modem."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return True                      # the probe reports why it cannot open it
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


if __name__ == "__main__":
    from vorn_cli.device import probe_port

    print(json.dumps(probe_port(sys.argv[1], int(sys.argv[2]))))
