"""The page's one bridge: a worker process that owns it, and the state every
tab shows (rolling buffers, so memory stays bounded whatever the traffic).

Runs in the web server's event loop; nothing here talks to the device itself.
"""
import asyncio
import collections
import os
import pickle
import socket
import struct
import subprocess
import sys
import time

from .canbus import CanSide
# Rolling buffers: what the page can show or save at most (CAN: canbus).
ADC_KEEP = 600
TRACE_KEEP = 500
UART_KEEP = 16384
# Opening may start a virtual bridge (up to 15 s) and probe a silent port (2 s).
OPEN_LIMIT = 30.0
CLOSE_LIMIT = 5.0

# Which panel shows a polling failure.
POLL_PANEL = {"can": "can", "can_state": "can", "adc": "analog", "gpio": "gpio", "uart": "uart"}


class CallError(Exception):
    """A call that failed: the text is the library's message, its cause and a hint."""


def enum(kind, name):
    """An argument that stands for vorn.<kind>.<name> in the worker."""
    return ("enum", kind, name)


class Session:
    def __init__(self, baud=115200, log_dir="."):
        self.baud = baud
        self.can = CanSide(log_dir)
        self._proc = None
        self._writer = None
        self._reader_task = None
        self._last_words = None
        self._pending = {}
        self._panel_of = {}
        self._next_id = 0
        self._opening = None
        self.polls = {}
        # The socket:// name under which `vorn ui --share` serves the bridge.
        self.shared = None
        self.reset()

    def reset(self):
        """Forget the bridge's state (a new connection starts clean)."""
        self.name = None
        self.info = None
        self.connecting = False
        self.connect_error = None
        # Each panel's calls in progress and last error, by the panel's name
        # (vorn_cli.ui.panels): a new panel needs no entry here. progress:
        # (stage, done, total) of a long call, as its worker reports it.
        self.panels = collections.defaultdict(
            lambda: {"busy": 0, "error": None, "last": None, "progress": None})
        self.can.reset()
        self.adc = collections.defaultdict(lambda: collections.deque(maxlen=ADC_KEEP))
        self.gpio = {}
        self.gpio_modes = {}
        self.uart_rx = collections.defaultdict(bytearray)
        self.uart_total = collections.defaultdict(int)
        # Trace lines of the page's calls and of the polling, each rolling.
        self.trace = collections.deque(maxlen=TRACE_KEEP)
        self.trace_polls = collections.deque(maxlen=TRACE_KEEP)
        self.exchanges = 0
        # What a panel last showed, for every tab to show the same.
        self.i2c_found = None
        self.dac_values = {}

    @property
    def connected(self):
        return self.info is not None

    # ---------------------------------------------------------- the worker

    async def _start_worker(self):
        self._last_words = None
        ours, theirs = socket.socketpair()
        env = dict(os.environ)
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        try:
            self._proc = subprocess.Popen(
                [sys.executable, "-m", "vorn_cli.ui.worker", str(theirs.fileno())],
                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, env=env)
        finally:
            theirs.close()
        reader, self._writer = await asyncio.open_unix_connection(sock=ours)
        self._reader_task = asyncio.get_running_loop().create_task(self._read_worker(reader))

    async def _read_worker(self, reader):
        """The worker's messages: multiprocessing.Connection's framing (a
        32-bit big-endian length, then a pickle), read without blocking."""
        try:
            while True:
                size = struct.unpack("!i", await reader.readexactly(4))[0]
                self._dispatch(pickle.loads(await reader.readexactly(size)))
        except (asyncio.IncompleteReadError, OSError, pickle.UnpicklingError, struct.error):
            if self._writer is not None:
                self._worker_gone()

    def _worker_gone(self):
        status = self._proc.poll() if self._proc else None
        self._drop_connection()
        text = self._last_words or "the bridge's worker process ended%s" % (
            "" if status in (None, 0) else " (exit status %s)" % status)
        self._fail_pending(text)
        if self.info is not None:
            self.info = None
            self.connect_error = text

    def _drop_connection(self):
        if self._writer is not None:
            self._writer.close()
            self._writer = None
        task, self._reader_task = self._reader_task, None
        if task is not None and task is not asyncio.current_task():
            task.cancel()

    def _fail_pending(self, text):
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(CallError(text))
        if self._opening is not None and not self._opening.done():
            self._opening.set_result(("failed", text))

    def _dispatch(self, msg):
        kind = msg[0]
        if kind == "reply":
            _, ident, ok, value = msg
            future = self._pending.pop(ident, None)
            if future is not None and not future.done():
                if ok:
                    future.set_result(value)
                else:
                    future.set_exception(CallError(value))
        elif kind == "batch":
            self._take_batch(msg[1])
        elif kind == "progress":
            _, ident, stage, done, total = msg
            panel = self._panel_of.get(ident)
            if panel is not None:
                self.panels[panel]["progress"] = (stage, done, total)
        elif kind in ("opened", "failed"):
            if self._opening is not None and not self._opening.done():
                self._opening.set_result(msg)
            elif kind == "failed":
                self._last_words = msg[1]

    def _take_batch(self, batch):
        self.can.take(batch["can"], batch["can_state"])
        for t, ch, value in batch["adc"]:
            self.adc[ch].append((t, value))
        self.gpio.update(batch["gpio"])
        for idx, data in batch["uart"].items():
            buf = self.uart_rx[idx]
            buf += data
            del buf[:-UART_KEEP]
            self.uart_total[idx] += len(data)
        for what, error in batch["errors"].items():
            self.panels[POLL_PANEL[what]]["error"] = error
        for key, status in batch["periodic"].items():
            error = self.can.took_status(key, status)
            if error:
                self.panels["can"]["error"] = error
        self.trace.extend(batch["trace"])
        self.trace_polls.extend(batch["trace_polls"])
        self.exchanges = batch["exchanges"]

    def _send(self, msg):
        if self._writer is None or self._writer.is_closing():
            raise CallError("not connected to a bridge")
        data = pickle.dumps(msg)
        self._writer.write(struct.pack("!i", len(data)) + data)

    # -------------------------------------------------------------- the page

    async def connect(self, target):
        """Opens `target` (see vorn_cli.device) in a new worker; returns the
        error text, or None once connected."""
        await self.disconnect()
        self.reset()
        self.connecting = True
        try:
            await self._start_worker()
            self._opening = asyncio.get_running_loop().create_future()
            self._send(("open", target, self.baud))
            try:
                msg = await asyncio.wait_for(self._opening, OPEN_LIMIT)
            except asyncio.TimeoutError:
                msg = ("failed", "the bridge did not open within %.0f s" % OPEN_LIMIT)
        except (OSError, CallError) as e:
            msg = ("failed", "could not start the bridge's worker process: %s" % e)
        finally:
            self._opening = None
            self.connecting = False
        if msg[0] == "failed":
            await self.disconnect()
            self.connect_error = msg[1]
            return msg[1]
        _, self.name, self.info = msg
        self.connect_error = None
        for what, instances in self.polls.items():
            self._send(("poll", what, instances))
        return None

    async def disconnect(self):
        """Lets the bridge go: the worker closes it (and stops a virtual bridge)."""
        proc = self._proc
        if self._writer is not None:
            try:
                self._send(("close",))
                await self._writer.drain()
            except (OSError, CallError):
                pass
        self._drop_connection()
        self._fail_pending("disconnected")
        self._proc = None
        self.info = None
        if proc is not None:
            await asyncio.get_running_loop().run_in_executor(None, _reap, proc)

    def close_now(self):
        """At exit, without an event loop: the worker sees its connection
        end and lets the bridge go."""
        self.can.close()
        if self._writer is not None:
            sock = self._writer.get_extra_info("socket")
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._proc is not None:
            _reap(self._proc)
            self._proc = None

    async def call(self, panel, method, *args):
        """One Device method (or "info", "i2c_scan") in the worker. The panel
        shows the call as busy meanwhile and its error afterwards; raises
        CallError with the text shown."""
        state = self.panels[panel]
        state["busy"] += 1
        try:
            self._next_id += 1
            ident = self._next_id
            future = asyncio.get_running_loop().create_future()
            self._pending[ident] = future
            self._panel_of[ident] = panel
            try:
                self._send(("call", ident, method, args))
            except CallError:
                self._pending.pop(ident, None)
                raise
            result = await future
            self.can.remember(method, args)
            state["error"] = None
            state["last"] = time.time()
            return result
        except CallError as e:
            state["error"] = str(e)
            raise
        finally:
            state["busy"] -= 1
            state["progress"] = None
            self._panel_of.pop(ident, None)

    def poll(self, what, instances):
        """Which instances the worker reads continually (e.g. poll("adc", [0, 2]));
        kept for the next connection too."""
        self.polls[what] = sorted(set(instances))
        if self._writer is not None and not self._writer.is_closing():
            self._send(("poll", what, self.polls[what]))

    def transmit(self, key, run):
        """Starts or stops an entry of the CAN transmit list (canbus): the
        worker sends its frame every period until stopped."""
        entry = self.can.transmit[key]
        if run:
            self._send(("periodic", key, entry["spec"], entry["period"], entry["idx"]))
            entry.update(sent=0, error=None, running=True)
        else:
            # Stopping shows once the worker says how many went out.
            self._send(("periodic", key, None, None, entry["idx"]))


def _reap(proc):
    try:
        proc.wait(CLOSE_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
