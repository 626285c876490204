"""A failure in the words a person reads: the library's message, its cause,
and what to do about it for this kind of bridge. The command, the page of
`vorn ui` and vorn-serve's log all say it through `explain`, each in its own
terms (`audience`): the command names its options, the page its controls.
For instance, ``explain(exc, "socket://lab1:7741", "page")`` gives
"couldn't open COM port (Connection refused): is vorn-serve running at that
address and port, and can this machine reach it? ..."
"""
import os
import re

from .simstatus import LIN_STATUS_MEANINGS, STATUS_MEANINGS

# How each audience names what a hint points at.
WORDS = {
    "command": {"list": "`vorn list`", "relist": "run `vorn list`", "info": "`vorn info`",
                "baud": "--baud", "other": "see `vorn help`"},
    "page": {"list": "Search for bridges", "relist": "search for bridges again",
             "info": "the Connect tab", "baud": "the baud rate", "other": None},
    "log": {"list": "`vorn list`", "relist": "run `vorn list`", "info": "`vorn info`",
            "baud": "the baud rate (--baud)", "other": None},
}

# What to do, by the start of the module's message and the kind of bridge
# (`bridge_kind`); "*" for any other kind.
HINTS = (
    ("couldn't open COM port", {
        "socket": "is vorn-serve running at that address and port, and can this machine "
                  "reach it? When busy, it serves no more than its --max-clients clients",
        "*": "check the path ({list}), your access rights (group dialout) and that no other "
             "program has the port open"}),
    ("couldn't get COM state", {"*": "not a serial port: check the path ({list})"}),
    ("couldn't set COM state", {"*": "the port refused the baud rate; try another ({baud})"}),
    ("maximum packet size too small", {
        "socket": "what answers at that address is not vorn-serve serving a vorn bridge",
        "*": "not a vorn bridge, or the wrong {baud}"}),
    ("UART timeout", {
        "socket": "no answer within 2 s through vorn-serve: is its bridge plugged in and "
                  "powered, and the network up?",
        "virtual": "the virtual bridge did not answer within 2 s: its process may have "
                   "ended, or a fault was set on it",
        "*": "the bridge did not answer within 2 s: check cable, power and {baud}"}),
    ("USB transfer", {"*": "the USB link failed; replug the bridge and {relist}"}),
    ("wrong USB transfer", {"*": "the USB link failed; replug the bridge and {relist}"}),
    ("libusb failed init", {"*": "USB is not available here (no libusb, or a build without "
                                 "USB)"}),
    ("vorn was built without USB support", {"*": "open the bridge by its serial port"}),
    ("bad response", {"*": "the bridge refused the command: an instance it does not have, a "
                           "target that does not answer, or a setting it does not support "
                           "({info} shows the instances)"}),
    ("unexpected payload length", {"*": "the answer had the wrong length; the bridge may "
                                        "already have acted"}),
    ("data too long", {"*": "more data than the bridge takes in one request ({info} shows "
                            "the limit); nothing was sent"}),
)


def message(exc):
    """The module's message with its cause, e.g. "couldn't open COM port
    (No such file or directory)"."""
    cause = exc.__cause__
    if cause is None:
        return str(exc)
    reason = cause.strerror if isinstance(cause, OSError) and cause.strerror else str(cause)
    return "%s (%s)" % (exc, reason)


def _pseudo_terminal(path):
    real = os.path.realpath(path)
    return real.startswith("/dev/pts/") or re.fullmatch(r"/dev/ttys[0-9]+", real) is not None


def bridge_kind(name):
    """"virtual" (`sim`), "usb", "socket" (socket://), "pty" (a
    pseudo-terminal: most likely vorn-sim's) or "serial", from a bridge's
    name as the tools take it; "serial" when there is none."""
    if not name:
        return "serial"
    if name == "sim":
        return "virtual"
    if name == "usb" or name.startswith("usb:"):
        return "usb"
    if name.startswith("socket://"):
        return "socket"
    return "pty" if _pseudo_terminal(name) else "serial"


def hint(text, kind="serial", audience="command"):
    """What to do about the module's message `text` on this kind of bridge;
    None when this audience has nothing to add."""
    words = WORDS[audience]
    for start, by_kind in HINTS:
        if text.startswith(start):
            return by_kind.get(kind, by_kind["*"]).format(**words)
    return words["other"]


def status_meaning(text, kind):
    """What the virtual bridge means by the status in "bad response N", or
    None: a real bridge's codes are its own and are not interpreted. A
    pseudo-terminal most likely is the virtual bridge, as vorn-sim serves one."""
    m = re.fullmatch(r"bad response (-?[0-9]+)", text)
    if not m or kind not in ("virtual", "pty"):
        return None
    meaning = STATUS_MEANINGS.get(int(m.group(1)))
    if meaning is None:
        return None
    if kind == "virtual":
        return "the virtual bridge's status %s: %s (all of them: docs/virtual-device.md)" % (
            m.group(1), meaning)
    return "if this pseudo-terminal is vorn-sim's, its status %s: %s (all of them: " \
           "docs/virtual-device.md)" % (m.group(1), meaning)


def explain(exc, name=None, audience="command"):
    """One line for a failure of the bridge named `name`: the message with
    its cause, then what it means or what to do; never a traceback."""
    kind = bridge_kind(name)
    if isinstance(exc, RuntimeError):
        text = message(exc)
    elif audience == "command" or isinstance(exc, ValueError):
        text = str(exc)
    else:
        text = "%s: %s" % (type(exc).__name__, exc)
    extra = status_meaning(str(exc), kind) or hint(str(exc), kind, audience)
    return "%s: %s" % (text, extra) if extra else text


def lin_outcome(word, kind):
    """What a LIN status word says of the last frame: "ok", or what failed.
    The bits are named for the virtual bridge (no response, wrong length,
    checksum); a real bridge's are its own, and its word is shown as it is."""
    if word == 0:
        return "ok"
    shown = "status word 0x%04x" % word
    if kind not in ("virtual", "pty"):
        return "failed (%s)" % shown
    said = ", ".join(text for bit, text in LIN_STATUS_MEANINGS if word & bit) or "failed"
    if kind == "pty":
        return "failed (%s; if this pseudo-terminal is vorn-sim's: %s)" % (shown, said)
    return "%s (%s)" % (said, shown)
