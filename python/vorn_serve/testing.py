"""vorn-serve as a child process, for tests and benchmarks:

    with ServeProcess(port=sim.port) as server:
        dev = vorn.UARTInterface.get_device(server.url, 115200)

It listens on a free port of 127.0.0.1 and is stopped (SIGTERM) on exit.
"""
import os
import signal
import subprocess
import sys
import tempfile

from vorn_sim.testing import end_process, first_line


class ServeError(RuntimeError):
    pass


class ServeProcess:
    def __init__(self, port=None, usb=None, baud=115200, max_clients=None, listen="127.0.0.1:0", env=None):
        cmd = [sys.executable, "-m", "vorn_serve", "--listen", listen]
        cmd += ["--port", port, "--baud", str(baud)] if port is not None else ["--usb"] + ([usb] if usb else [])
        if max_clients is not None:
            cmd += ["--max-clients", str(max_clients)]
        # stderr goes to a file: it logs every connection, and a pipe nobody
        # reads would fill up and stall the relay.
        self._stderr = tempfile.NamedTemporaryFile(prefix="vorn-serve-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr,
                                     env=dict(os.environ, **(env or {})))
        try:
            self.address = self._read_address()
        except BaseException:
            self.stop(signal.SIGKILL)
            raise
        self.url = "socket://" + self.address

    def _read_address(self):
        return first_line(self.proc, "vorn-serve", "address", lambda: self.log().strip(), ServeError)

    def log(self):
        with open(self._stderr.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Stops it and returns its exit status (None if it had to be killed)."""
        killed = end_process(self.proc, sig, timeout)
        self.proc.stdout.close()
        return None if killed else self.proc.returncode

    def close(self):
        status = self.stop()
        self._stderr.close()
        os.unlink(self._stderr.name)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
