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
STOP_TIMEOUT = 5.0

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


def _log_output(stream, logger):
    """Whatever vorn-serve prints after its address goes to the exporter's log
    (and the pipe never fills up)."""
    with stream:
        for line in stream:
            logger.info("vorn-serve: %s", line.decode(errors="replace").rstrip())


@attr.s(eq=False)
class VornBridgeExport(ResourceExport):
    """Exports a VornUSBBridge or a VornSerialBridge as a NetworkVornBridge.

    While a place holding it is acquired, vorn-serve serves the bridge on a
    free TCP port of the address `listen` (a parameter of the exports file;
    default: the exporter's published --hostname); on release it is
    stopped, as labgrid's SerialPortExport does with ser2net. A USB bridge
    that is unplugged is no longer available; plugged in again (a new device
    number) while acquired, it is served anew.
    """

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.listen = self.local_params.pop("listen", None) or self.host
        local_cls = {"VornUSBBridge": VornUSBBridge, "VornSerialBridge": VornSerialBridge}[self.cls]
        self.local = local_cls(target=None, name=None, **self.local_params)
        self.data["cls"] = "NetworkVornBridge"
        self.child = None
        self.port = None

    def __del__(self):
        if getattr(self, "child", None) is not None:
            self._stop(self.start_params)

    def _get_start_params(self):
        if isinstance(self.local, VornUSBBridge):
            # The device node changes when the bridge is plugged in again:
            # vorn-serve is restarted on the new one. (Never raise here: an
            # error would end the exporter's connection to the coordinator.)
            device = self.local.device
            return {"usb": self.local.bridge_serial,
                    "node": device.device_node if device is not None else None}
        return {"port": self.local.port, "speed": self.local.speed}

    def _get_params(self):
        params = {"host": self.host, "port": self.port,
                  "speed": getattr(self.local, "speed", 115200)}
        if isinstance(self.local, VornUSBBridge):
            params["extra"] = {"serial": self.local.bridge_serial, "path": self.local.path}
        else:
            params["extra"] = {"path": self.local.port}
        return params

    def _bridge_args(self, start_params):
        if "usb" in start_params:
            if not start_params["usb"]:
                raise ExporterError("%s has no serial to name it to vorn-serve: give it `serial`"
                                    % self.local)
            # Explicitly a serial: one of digits would otherwise name a position.
            return ["--usb", "serial=" + start_params["usb"]]
        return ["--port", start_params["port"], "--baud", str(start_params["speed"])]

    def _start(self, start_params):
        assert self.local.avail
        assert self.child is None
        cmd = [vorn_serve_command()] + self._bridge_args(start_params) + [
            "--listen", listen_address(self.listen)]
        self.logger.info("starting %s", " ".join(cmd))
        child = subprocess.Popen([sys.executable, "-c", _DIE_WITH_PARENT, str(os.getpid())] + cmd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            address = self._first_line(child)
            self.port = _port_of(address)
        except BaseException:
            self._end(child)
            raise
        self.child = child
        threading.Thread(target=_log_output, args=(child.stdout, self.logger), daemon=True).start()
        self.logger.info("vorn-serve for %s listens on %s", self.local, address)

    def _first_line(self, child):
        deadline = time.monotonic() + START_TIMEOUT
        fd = child.stdout.fileno()
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise ExporterError("vorn-serve for %s printed no address within %.0f s"
                                    % (self.local, START_TIMEOUT))
            chunk = os.read(fd, 1)
            if not chunk:
                raise ExporterError("vorn-serve for %s exited with status %s before listening"
                                    % (self.local, child.wait()))
            line += chunk
        return line.decode(errors="replace").strip()

    def _end(self, child):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.logger.warning("vorn-serve for %s still running %.0f s after SIGTERM",
                                    self.local, STOP_TIMEOUT)
                child.kill()
                child.wait()
        return child.returncode

    def _stop(self, start_params):
        child, self.child = self.child, None
        self.port = None
        if child is not None:
            status = self._end(child)
            self.logger.info("stopped vorn-serve for %s (status %s)", self.local, status)

    def poll(self):
        # vorn-serve gone by itself (the bridge failed or was unplugged): let
        # the exporter start it again while the place stays acquired.
        if self.child is not None and self.child.poll() is not None and not self.broken:
            self.logger.warning("vorn-serve for %s exited with status %s",
                                self.local, self.child.returncode)
            self._stop(self.start_params)
            self.start_params = None
        return super().poll()


def main():
    """`vorn-labgrid-exporter`: labgrid's exporter, knowing vorn bridges."""
    from labgrid.remote import exporter

    exporter.exports["VornUSBBridge"] = VornBridgeExport
    exporter.exports["VornSerialBridge"] = VornBridgeExport
    exporter.main()


if __name__ == "__main__":
    main()
