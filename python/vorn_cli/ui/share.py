"""`vorn ui --share`: the page's bridge served by vorn-serve, so that other
programs (python-can's logger, a test, another page) use it beside the page,
each receiving every frame. The page's own worker is one of its clients."""
import signal
import subprocess
import sys

from ..device import CliError, start_sim

# Opening a USB bridge or a silent port takes a few seconds at most.
START_LIMIT = 30.0


def _bridge_args(target, baud):
    kind, value = target
    if kind == "usb":
        return ["--usb"] + ([value] if value else [])
    if value.startswith("socket://"):
        raise CliError("ui", "--share serves a bridge of this machine; %s is served already: "
                             "open it without --share" % value)
    return ["--port", value, "--baud", str(baud)]


class Shared:
    """vorn-serve on `target` (a vorn_cli.device target; a virtual bridge is
    started for "sim"), listening on (host, port); .url is its socket://
    address. Its log goes to this process's stderr."""

    def __init__(self, target, baud, listen):
        from vorn_sim.testing import first_line

        self.sim = start_sim() if target[0] == "sim" else None
        bridge = ["--port", self.sim.port, "--baud", str(baud)] if self.sim else _bridge_args(target, baud)
        host, port = listen
        where = "%s:%d" % ("[%s]" % host if ":" in host else host, port)
        self.proc = subprocess.Popen([sys.executable, "-m", "vorn_serve", "--listen", where, *bridge],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            address = first_line(self.proc, "vorn-serve", "address", lambda: "its message is above",
                                 RuntimeError, START_LIMIT)
        except RuntimeError as e:
            self.stop()
            raise CliError("ui", "cannot share the bridge: %s" % e) from None
        self.url = "socket://" + address

    def stop(self):
        """Stops vorn-serve (the bridge is released) and a virtual bridge of its own."""
        from vorn_sim.testing import end_process

        end_process(self.proc, signal.SIGTERM, 10.0)
        self.proc.stdout.close()
        if self.sim is not None:
            self.sim.stop()
            self.sim = None
