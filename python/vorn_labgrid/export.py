"""The exporter's side: a local bridge served by vorn-serve while acquired."""
import os
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time

import attr
from labgrid.remote.exporter import ExporterError, ResourceExport

from .resource import VornSerialBridge, VornUSBBridge

START_TIMEOUT = 15.0
# vorn-serve finishes the exchange under way before it stops: on USB one that
# resynchronises first waits out up to four 3 s transfers (the echo and its
# answer, the request and its answer). Killed sooner, it would leave the
# bridge mid-exchange.
STOP_TIMEOUT = 4 * 3.0 + 3.0
# A vorn-serve that ends while the place is held is started again after a
# pause that doubles up to RETRY_MAX from one failure to the next; one that
# ran RETRY_STEADY seconds starts the count anew.
RETRY_FIRST, RETRY_MAX, RETRY_STEADY = 0.5, 30.0, 60.0

# Started in front of vorn-serve: the child asks the kernel for SIGTERM when
# the exporter dies (even by SIGKILL), so a bridge is never left served, and
# claimed, by an exporter that is gone; then it becomes vorn-serve.
_DIE_WITH_PARENT = """\
import ctypes, os, signal, sys
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit(1)     # the exporter died before the request took effect
os.execv(sys.argv[2], sys.argv[2:])
"""


def vorn_serve_command():
    """vorn-serve of this installation (beside this Python), else the one on PATH."""
    beside = os.path.join(sysconfig.get_path("scripts"), "vorn-serve")
    found = beside if os.access(beside, os.X_OK) else shutil.which("vorn-serve")
    if found is None:
        raise ExporterError("vorn-serve not found (install vorn in the exporter's environment)")
    return found


def listen_address(host):
    return "[%s]:0" % host if ":" in host and not host.startswith("[") else "%s:0" % host


def _port_of(address):
    """The port of the HOST:PORT line vorn-serve prints first."""
    try:
        return int(address.rsplit(":", 1)[1])
    except (IndexError, ValueError):
        raise ExporterError("vorn-serve printed %r, not the HOST:PORT it listens on" % address) from None


class _Served:
    """A running vorn-serve: its process, port, start time and last words."""

    def __init__(self, proc, logger):
        self.proc = proc
        self.port = None
        self.started = time.monotonic()
        self.last_said = ""
        self.readers = [threading.Thread(target=_log_output, args=(self, stream, logger), daemon=True)
                        for stream in (proc.stderr, proc.stdout)]
        self.readers[0].start()

    def last_words(self, status):
        """Why it ended: its status and, when it failed (not a signal), the
        last line it printed, which says why."""
        self.readers[0].join(1.0)    # the pipe closes as it exits
        said = self.last_said.removeprefix("vorn-serve: ") if status > 0 else ""
        return "vorn-serve exited with status %s%s" % (status, ": " + said if said else "")


def _log_output(served, stream, logger):
    """What vorn-serve prints (after its address) goes to the exporter's log,
    the last line kept to say why it ended; the pipe never fills up."""
    with stream:
        for raw in stream:
            line = raw.decode(errors="replace").rstrip()
            if line:
                served.last_said = line
                logger.info("%s", line if line.startswith("vorn-serve") else "vorn-serve: " + line)


@attr.s(eq=False)
class VornBridgeExport(ResourceExport):
    """Exports a VornUSBBridge or a VornSerialBridge as a NetworkVornBridge.

    While a place holding it is acquired, vorn-serve serves the bridge on a
    free TCP port of the address `listen` (a parameter of the exports file;
    default: all addresses, or the published --hostname alone for an
    exporter in --isolated mode); on release it is stopped, as labgrid's
    SerialPortExport does with ser2net. A bridge that is not there (a USB
    bridge unplugged, a serial port that does not exist) is unavailable;
    back while acquired, it is served anew. A vorn-serve that ends or fails
    to start while the place is held is started again, after a back-off;
    the resource's `reason` says meanwhile why it is not served.
    """

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.listen = self.local_params.pop("listen", None) or (self.host if self.proxy_required else "0.0.0.0")
        local_cls = {"VornUSBBridge": VornUSBBridge, "VornSerialBridge": VornSerialBridge}[self.cls]
        self.local = local_cls(target=None, name=None, **self.local_params)
        self.data["cls"] = "NetworkVornBridge"
        self.served = None
        self.failure = None             # why the last vorn-serve ended or did not start
        self._retry_at = 0.0
        self._retry_delay = RETRY_FIRST

    @property
    def port(self):
        return self.served.port if self.served is not None else None

    @property
    def child(self):
        return self.served.proc if self.served is not None else None

    def __del__(self):
        if getattr(self, "served", None) is not None:
            self._stop(self.start_params)

    def _get_start_params(self):
        if isinstance(self.local, VornUSBBridge):
            # The device node changes when the bridge is plugged in again:
            # vorn-serve is restarted on the new one. (Never raise here: an
            # error would end the exporter's connection to the coordinator.)
            device = self.local.device
            return {"usb": self.local.bridge_serial,
                    "node": device.device_node if device is not None else None}
        # A by-id link that points at another node now is another device.
        return {"port": self.local.port, "speed": self.local.speed, "node": os.path.realpath(self.local.port)}

    def _get_params(self):
        params = {"host": self.host, "port": self.port,
                  "speed": getattr(self.local, "speed", 115200), "reason": self.reason()}
        if isinstance(self.local, VornUSBBridge):
            params["extra"] = {"serial": self.local.bridge_serial, "path": self.local.path}
        else:
            params["extra"] = {"path": self.local.port}
        return params

    def bridge_name(self):
        """The bridge as the exports file names it, for the log."""
        if isinstance(self.local, VornSerialBridge):
            return self.local.port
        return "USB bridge %s" % (self.local.serial or self.local.match)

    def reason(self):
        """Why the bridge is not served, or None."""
        if not self.local.avail:
            if isinstance(self.local, VornSerialBridge):
                return "%s does not exist (unplugged?)" % self.local.port
            return "no USB device matches %s (unplugged?)" % self.local.match
        if self.acquired and self.served is None:
            return self.failure or "vorn-serve is starting"
        return None

    def _bridge_args(self, start_params):
        if "usb" in start_params:
            if not start_params["usb"]:
                raise ExporterError("%s has no serial to name it to vorn-serve: give it `serial`"
                                    % self.local)
            # Explicitly a serial: one of digits would otherwise name a position.
            return ["--usb", "serial=" + start_params["usb"]]
        return ["--port", start_params["port"], "--baud", str(start_params["speed"])]

    def _start(self, start_params):
        # Never raises: labgrid would mark the resource broken for good. A
        # failed start is tried again by poll() once its back-off is over.
        assert self.local.avail
        assert self.served is None
        if time.monotonic() < self._retry_at:
            return
        try:
            self._spawn(start_params)
        except (ExporterError, OSError) as e:
            self._failed(str(e))

    def _spawn(self, start_params):
        cmd = [vorn_serve_command()] + self._bridge_args(start_params) + [
            "--listen", listen_address(self.listen)]
        self.logger.info("starting %s", " ".join(cmd))
        served = _Served(subprocess.Popen([sys.executable, "-c", _DIE_WITH_PARENT, str(os.getpid())] + cmd,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE), self.logger)
        try:
            address = self._first_line(served)
            served.port = _port_of(address)
        except BaseException:
            self._end(served.proc)
            served.proc.stdout.close()      # its reader never started
            raise
        self.served = served
        self.failure = None
        served.readers[1].start()
        self.logger.info("vorn-serve for %s listens on %s", self.bridge_name(), address)

    def _first_line(self, served):
        child = served.proc
        deadline = time.monotonic() + START_TIMEOUT
        fd = child.stdout.fileno()
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise ExporterError("vorn-serve printed no address within %.0f s" % START_TIMEOUT)
            chunk = os.read(fd, 1)
            if not chunk:
                raise ExporterError(served.last_words(child.wait()))
            line += chunk
        return line.decode(errors="replace").strip()

    def _failed(self, why):
        """Logs why vorn-serve is not running and when it is tried again."""
        self.failure = why
        delay = self._retry_delay
        self._retry_at = time.monotonic() + delay
        self._retry_delay = min(delay * 2, RETRY_MAX)
        self.logger.warning("%s: %s; starting it again in %.1f s", self.bridge_name(), why, delay)

    def _end(self, child):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.logger.warning("vorn-serve for %s still running %.0f s after SIGTERM",
                                    self.bridge_name(), STOP_TIMEOUT)
                child.kill()
                child.wait()
        return child.returncode

    def _stop(self, start_params):
        served, self.served = self.served, None
        self.failure = None
        self._retry_at, self._retry_delay = 0.0, RETRY_FIRST
        if served is not None:
            status = self._end(served.proc)
            self.logger.info("stopped vorn-serve for %s (status %s)", self.bridge_name(), status)

    def poll(self):
        if isinstance(self.local, VornSerialBridge):
            self.local.avail = os.path.exists(self.local.port)
        served = self.served
        if served is not None and served.proc.poll() is not None:
            # Ended by itself (the bridge failed or was unplugged, or it was
            # killed): started again while the place stays acquired.
            self.served = None
            if time.monotonic() - served.started >= RETRY_STEADY:
                self._retry_delay = RETRY_FIRST
            self._failed(served.last_words(served.proc.returncode))
        if self.served is None and self.start_params is not None and time.monotonic() >= self._retry_at:
            self.start_params = None    # labgrid's poll starts it
        return super().poll()


def main():
    """`vorn-labgrid-exporter`: labgrid's exporter, knowing vorn bridges."""
    from labgrid.remote import exporter

    exporter.exports["VornUSBBridge"] = VornBridgeExport
    exporter.exports["VornSerialBridge"] = VornBridgeExport
    exporter.main()


if __name__ == "__main__":
    main()
