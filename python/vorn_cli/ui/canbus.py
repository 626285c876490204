"""What the page knows of the bridge's CAN controllers, kept by the web
server for every tab: the frames seen (a bounded history), a row per
identifier, the bus load, the modes and rates the page set, the databases
loaded and the signals chosen for the plot, the transmit list and the log.

Fed with the worker's batches (vorn_cli.ui.session); nothing here talks to
the device. The databases, the chosen signals, the transmit list and a
running log outlive a reconnection; what the bridge said does not.
"""
import collections
import os
import shutil
import tempfile

from vorn_bridge import candb

from . import canview

# Frames kept for the trace to scroll back through: 50 s at 1,000 frames/s.
HISTORY = 50000
MODES = ("NORMAL", "LOOPBACK", "LISTENONLY")


class CanSide:
    def __init__(self, log_dir="."):
        self.log_dir = os.path.abspath(log_dir)
        self.dbc = candb.Databases()
        # Files taken from the page's upload live here until the server ends.
        self._uploads = None
        self.signals = canview.SignalSeries()
        self.log = canview.CanLog(self.log_dir)
        self.log_files = []
        # key -> {"idx", "spec", "period", "label", "sent", "error", "running"}
        self.transmit = {}
        self._next_entry = 0
        self.reset()

    def reset(self):
        """A new connection: what the bridge said is forgotten."""
        self.frames = collections.deque(maxlen=HISTORY)
        self.total = 0           # frames ever kept: the last one's number + 1
        self.received = 0
        self.sent = 0
        self.decoded = 0
        self.undecoded = 0
        self.ids = canview.IdTable()
        self.load = canview.BusLoad()
        self.state = {}
        # The bridge cannot be asked its controllers' mode or rates: the page
        # shows what it set itself (every tab, after a reload too); the rates
        # live in `load`, which works with them.
        self.modes = {}
        self.unacked = {}
        for entry in self.transmit.values():
            entry["running"] = False

    def clear(self):
        """The trace and the per-id rows start again (the Clear button)."""
        self.frames.clear()
        self.total = self.received = self.sent = 0
        self.decoded = self.undecoded = 0
        self.ids = canview.IdTable()

    # -- what the worker reports

    def take(self, frames, states):
        if frames:
            self.frames.extend(frames)
            self.total += len(frames)
            sent = sum(1 for f in frames if f[9])
            self.sent += sent
            self.received += len(frames) - sent
            self.ids.add(frames)
            self.load.add(frames)
            if self.dbc.files:
                self._decode(frames)
            if self.log.running:
                self.log.write(frames)
        for idx, st in states.items():
            before = self.state.get(idx)
            if before is not None and self.modes.get(idx) != "LOOPBACK":
                # A frame nobody acknowledges raises the sender's count; one
                # acknowledged lowers it.
                if st["tx_err"] > before["tx_err"]:
                    self.unacked[idx] = True
                elif st["tx_err"] < before["tx_err"]:
                    self.unacked[idx] = False
            self.state[idx] = st

    def _decode(self, frames):
        """Every frame of a known message, as numbers: counted, and its chosen
        signals kept for the plot."""
        wanted = {name.split(".", 1)[0] for name in self.signals.chosen}
        for f in frames:
            message = self.dbc.find(f[2], f[3])
            if message is None or f[6]:
                continue
            try:
                values = message.decode(f[8], decode_choices=False, scaling=True)
            except Exception:        # cantools' DecodeError and its kin
                self.undecoded += 1
                continue
            self.decoded += 1
            if message.name in wanted:
                self.signals.add(f[0], message.name, values)

    def remember(self, method, args):
        """A call that succeeded and set what the bridge cannot report."""
        if method == "can_set_mode":
            idx = args[1] if len(args) > 1 else 0
            self.modes[idx] = args[0][2]
            self.unacked.pop(idx, None)
        elif method == "can_set_rate":
            self.load.set_rates(args[2] if len(args) > 2 else 0, args[0], args[1])

    # -- the trace

    def newest(self, count, wanted=None, before=None):
        """Up to `count` (number, frame) pairs, newest first, ending before
        frame number `before` (None: the newest), that `wanted` accepts."""
        first = self.total - len(self.frames)
        end = self.total if before is None else max(first, min(before, self.total))
        rows = []
        for i in range(end - first - 1, -1, -1):
            f = self.frames[i]
            if wanted is None or wanted(f):
                rows.append((first + i, f))
                if len(rows) >= count:
                    break
        return rows

    def oldest_after(self, count, wanted, after):
        """The number just past the `count`-th accepted frame after number
        `after`: where a page of the trace one page newer ends."""
        first = self.total - len(self.frames)
        seen = 0
        for i in range(max(after + 1, first) - first, len(self.frames)):
            if wanted is None or wanted(self.frames[i]):
                seen += 1
                if seen >= count:
                    return first + i + 1
        return None

    # -- databases

    def load_file(self, path):
        """Adds a database file; DatabaseError says what is wrong with it."""
        self.dbc.add(path)

    def load_upload(self, name, content):
        """Adds a database the page's file picker sent (`name` is the
        browser's, used only for its last part and suffix)."""
        base = os.path.basename(name.replace("\\", "/")) or "database"
        if not base.lower().endswith(candb.SUFFIXES) or base.startswith("."):
            raise candb.DatabaseError("%s: not a CAN database file: cantools reads %s files" % (
                base, ", ".join(candb.SUFFIXES)))
        if self._uploads is None:
            self._uploads = tempfile.mkdtemp(prefix="vorn-ui-dbc-")
        folder = tempfile.mkdtemp(dir=self._uploads)
        path = os.path.join(folder, base)
        with open(path, "wb") as f:
            f.write(content)
        try:
            self.dbc.add(path)
        except candb.DatabaseError as e:
            shutil.rmtree(folder, ignore_errors=True)
            raise candb.DatabaseError(str(e).replace(path, base)) from e.__cause__

    def message_names(self):
        return sorted(m.name for m in self.dbc.messages)

    def signal_names(self):
        """Every "Message.Signal" the databases know, for the plot."""
        return sorted("%s.%s" % (m.name, s.name) for m in self.dbc.messages for s in m.signals)

    def name_of(self, ident, ext):
        message = self.dbc.find(ident, ext)
        return message.name if message is not None else ""

    # -- the transmit list

    def add_entry(self, idx, spec, period, label):
        self._next_entry += 1
        key = "tx%d" % self._next_entry
        self.transmit[key] = {"idx": idx, "spec": spec, "period": period, "label": label,
                              "sent": 0, "error": None, "running": False}
        return key

    def took_status(self, key, status):
        """A transmit entry's progress as the worker reports it."""
        entry = self.transmit.get(key)
        if entry is None:
            return None
        entry["sent"] = status["sent"]
        entry["error"] = status["error"]
        if status["error"] or status.get("stopped"):
            entry["running"] = False
        return status["error"]

    # -- the log

    def start_log(self, name):
        if self.log.running:
            raise ValueError("a log is being written already: stop it first")
        self.log = canview.CanLog(self.log_dir)
        self.log.start(name)

    def stop_log(self):
        self.log.stop()
        path = self.log.status()["path"]
        if path and path not in self.log_files:
            self.log_files.append(path)

    def close(self):
        """At the server's end: the log is closed whole, the uploads go."""
        try:
            self.log.stop()
        except Exception:
            pass
        if self._uploads is not None:
            shutil.rmtree(self._uploads, ignore_errors=True)
            self._uploads = None
