"""Finding and opening the bridge a command talks to.

A target is one of ("port", path), ("usb", selector) with selector "" (the
only one) or what follows `usb:` in a bridge name (see vorn_bridge.naming),
("sim", None), or None: whatever single bridge `vorn list` would find.
"""
import contextlib
import io
import glob
import json
import os
import shlex
import signal
import subprocess
import sys
import time

from vorn_bridge import naming
from vorn_bridge.explain import explain, message
from .probe import why_not_probed

# Where `vorn list` looks for serial bridges; VORN_PORTS adds more.
PORT_PATTERNS = ("/dev/ttyACM*", "/dev/ttyUSB*", "/dev/cu.usbmodem*")
# Opening a silent port costs the bridge's 2 s answer deadline; a probe that
# has not finished after this long has hung and is killed.
PROBE_LIMIT = 10.0


class CliError(Exception):
    """A failure to report in one line: `where: text`, exit status 1."""

    def __init__(self, where, text):
        super().__init__("%s: %s" % (where, text) if where else text)


def parse_target(text):
    """A VORN_DEVICE value: `sim` or a bridge name (`/dev/ttyACM0`, `usb`,
    `usb:0`, `usb:SERIAL`, `usb:index=N`, `usb:serial=S`)."""
    if text == "sim":
        return ("sim", None)
    if text == "usb" or text.startswith("usb:"):
        return ("usb", text[4:])
    return ("port", text)


def describe(target):
    """How a target is shown in messages: as VORN_DEVICE would name it."""
    kind, value = target
    if kind == "usb":
        return "usb:" + value if value else "usb"
    return "sim" if kind == "sim" else value


def candidate_ports():
    """Serial ports worth probing: the usual bridge names and VORN_PORTS
    (paths or glob patterns separated by os.pathsep). What a pattern matches
    that cannot be a bridge is left out; a path named outright stays, and its
    probe says why it is not opened."""
    patterns = list(PORT_PATTERNS)
    patterns += [p for p in os.environ.get("VORN_PORTS", "").split(os.pathsep) if p]
    found = []
    for pattern in patterns:
        if glob.has_magic(pattern):
            paths = [p for p in sorted(glob.glob(pattern)) if why_not_probed(p) is None]
        else:
            paths = [pattern]
        found += [path for path in paths if path not in found]
    return found


def probe_port(port, baud):
    """Asks the device on `port` for its serial. Returns {"port", "serial"} or
    {"port", "error"}. The port is closed again before this returns."""
    import vorn

    try:
        dev = vorn.UARTInterface.get_device(port, baud)
        try:
            serial, note = serial_of(dev)
            return dict({"port": port, "serial": serial}, **({"note": note} if note else {}))
        finally:
            del dev
    except RuntimeError as e:
        return {"port": port, "error": message(e)}


def serial_of(dev):
    """(serial, note): a bridge that answers with a serial that is not UTF-8
    text is still a bridge; its serial comes back escaped, with a note."""
    try:
        return dev.serial(), None
    except UnicodeDecodeError as e:
        return (e.object.decode("utf-8", "backslashreplace"),
                "its serial is not UTF-8 text: %r" % e.object)


def probe_ports(ports, baud):
    """probe_port for every port at once, each in its own process: a silent
    port takes 2 s, and the module keeps the interpreter lock while it waits."""
    procs = []
    env = dict(os.environ)
    env.pop("VORN_TRACE", None)
    skipped = {}
    for port in ports:
        reason = why_not_probed(port)
        if reason:
            skipped[port] = {"port": port, "error": "not probed: " + reason}
            continue
        procs.append((port, subprocess.Popen(
            [sys.executable, "-m", "vorn_cli.probe", port, str(baud)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)))
    deadline = time.monotonic() + PROBE_LIMIT
    results = []
    for port, proc in procs:
        try:
            out, err = proc.communicate(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            results.append({"port": port, "error": "no answer within %.0f s" % PROBE_LIMIT})
            continue
        try:
            results.append(json.loads(out))
        except ValueError:
            # The probe ended without a result: say how, not that it was silent.
            last = (err.decode(errors="replace").strip().splitlines() or ["no message"])[-1]
            results.append({"port": port, "error": "the probe failed (exit status %d): %s"
                            % (proc.returncode, last)})
    by_port = {r["port"]: r for r in results}
    return [skipped.get(port) or by_port[port] for port in ports]


def usb_bridges():
    """(rows, error): every bridge on USB, released again, each as
    {"device", "serial", "reach"} with the names that open exactly it; error
    is the reason USB could not be searched, or None."""
    try:
        listing = naming.usb_bridges()
    except RuntimeError as e:
        return [], message(e)
    rows = []
    for bridge in listing:
        exact = naming.names(bridge, listing)
        rows.append({"device": exact[0], "serial": "" if bridge.serial is None else bridge.serial,
                     "reach": ["--usb " + shlex.quote(name[4:]) for name in exact]})
        bridge.device = None
    return rows, None


def scan(baud, extra_ports=()):
    """Everything `vorn list` shows: (bridges, quiet ports, USB error)."""
    bridges, usb_error = usb_bridges()
    quiet = []
    found = candidate_ports()
    ports = found + [p for p in extra_ports if p not in found]
    for result in probe_ports(ports, baud):
        if "serial" in result:
            bridges.append(dict({"device": result["port"], "serial": result["serial"],
                                 "reach": ["--port " + shlex.quote(result["port"])]},
                                **({"note": result["note"]} if "note" in result else {})))
        else:
            quiet.append(result)
    return bridges, quiet, usb_error


def _open_usb(selector, audience):
    text = "usb:" + selector if selector else "usb"
    try:
        dev, _ = naming.open_bridge(text)
    except naming.BadName as e:
        message = str(e)
        if isinstance(e, naming.NoBridge):
            message += " (plugged in? access rights: see udev/70-vorn.rules in the README)"
        elif isinstance(e, naming.Ambiguous) and audience == "command":
            message += " (on the command line: --usb VALUE, VALUE being what follows usb:)"
        raise CliError(text, message) from None
    except RuntimeError as e:
        raise CliError("usb", explain(e, text, audience)) from e
    return dev


def _auto(baud):
    bridges, _, _ = scan(baud)
    if not bridges:
        raise CliError(None, "no vorn bridge found on USB or on %s: plug one in, or name it "
                             "with --port PATH, --usb, --sim or VORN_DEVICE"
                       % ", ".join(PORT_PATTERNS[:2]))
    if len(bridges) > 1:
        raise CliError(None, "%d bridges found (%s): choose one with --port PATH or --usb N, "
                             "or set VORN_DEVICE" % (len(bridges), ", ".join(
                                 "%s %s" % (b["device"], b["serial"]) for b in bridges)))
    return parse_target(bridges[0]["device"])


def sim_options():
    """The words of VORN_SIM_ARGS (e.g. "--can-traffic 0.1 --can-wired"),
    checked by vorn-sim's own parser and passed on to it as they are."""
    from vorn_sim.__main__ import parse_args

    text = os.environ.get("VORN_SIM_ARGS", "")
    try:
        words = shlex.split(text)
    except ValueError as e:
        raise CliError("VORN_SIM_ARGS", "%s in %r" % (e, text)) from None
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err):
            parse_args(words)
    except SystemExit:
        said = err.getvalue().strip().splitlines()
        raise CliError("VORN_SIM_ARGS", "%s (vorn-sim --help lists its options)"
                       % (said[-1].removeprefix("vorn-sim: error: ") if said else text)) from None
    return words


def start_sim():
    """A vorn-sim process that ignores Ctrl-C: a terminal sends it to the whole
    process group, and the bridge must outlive the command's last exchange.
    It ends when the command stops it or exits."""
    from vorn_sim.testing import SimError, SimProcess

    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return SimProcess(args=sim_options())
    except SimError as e:
        raise CliError("sim", "the virtual bridge did not start: %s" % e) from e
    finally:
        signal.signal(signal.SIGINT, old)


@contextlib.contextmanager
def opened(target, baud, audience="command"):
    """Yields (name, vorn.Device) for the target; a virtual bridge lives as
    long as the block. A failure is a CliError worded for `audience` (see
    vorn_bridge.explain)."""
    import vorn

    if target is None:
        target = _auto(baud)
    kind, value = target
    if kind == "sim":
        sim = start_sim()
        try:
            dev = vorn.UARTInterface.get_device(sim.port, baud)
            yield "sim", dev
            # Close the port before the simulator goes away.
            del dev
        finally:
            sim.stop()
        return
    name = describe(target)
    if kind == "usb":
        yield name, _open_usb(value, audience)
        return
    try:
        dev = vorn.UARTInterface.get_device(value, baud)
    except RuntimeError as e:
        raise CliError(name, explain(e, name, audience)) from e
    yield name, dev
