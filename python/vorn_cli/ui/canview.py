"""What the CAN panel keeps of the frames it is handed: one row per id, the
bus load, signal values for a plot and a log file. Each is bounded in memory
whatever the traffic. Also what changes in a transmit entry's frame from one
send to the next (Counter), which the worker sends and the page checks.

A frame is the worker's tuple (t, idx, ident, ext, fd, brs, rtr, length,
data, tx): t in time.time() seconds, length the data length (a remote frame's
DLC, its data b""), tx True for a frame this host sent.
"""
import collections
import csv
import io
import math
import numbers
import os
import time

from vorn_bridge import canframes

CYCLE_WINDOW = 50
RATE_WINDOW = 2.0
MAX_IDS = 4096


class _Window:
    """Sums of values over the last `span` seconds, kept in `slot`-long slots
    so that a flood costs no more memory than a trickle. The oldest slot
    counts in part, by how much of it the window still covers."""

    def __init__(self, span, slot):
        self.span, self.slot = span, slot
        self.slots = collections.deque()

    def add(self, t, value):
        n = math.floor(t / self.slot)
        last = self.slots[-1] if self.slots else None
        if last is not None and n <= last[0] and (last[0] - n) * self.slot <= self.span:
            # The newest slot, or a little out of order: counted with the newest.
            last[1] += value
        else:
            if last is not None and n < last[0]:
                self.slots.clear()       # the clock stepped back: start again
            self.slots.append([n, value])
            self._trim(t)

    def _trim(self, now):
        first = math.floor((now - self.span) / self.slot)
        while self.slots and self.slots[0][0] < first:
            self.slots.popleft()

    def total(self, now):
        """The sum over (now - span, now]; values stamped after `now` (the
        sender's clock a little ahead) count too."""
        self._trim(now)
        start = now - self.span
        total = 0.0
        for n, value in self.slots:
            lo = n * self.slot
            if lo < start:
                value *= (lo + self.slot - start) / self.slot
            total += value
        return total


def row_key(idx, ident, ext, tx):
    """A per-id row's key as a string, e.g. "0:123:s:rx"."""
    return "%d:%X:%s:%s" % (idx, ident, "x" if ext else "s", "tx" if tx else "rx")


def _ms(seconds):
    return "%.1f" % (seconds * 1e3)


class _Entry:
    __slots__ = ("count", "data", "length", "changed", "times", "rate", "cycle")

    def __init__(self):
        self.count = 0
        self.data = None
        self.length = 0
        self.changed = []
        self.times = collections.deque(maxlen=CYCLE_WINDOW + 1)
        self.rate = _Window(RATE_WINDOW, RATE_WINDOW / 40)
        self.cycle = None        # ("mean", "min", "max") once worked out


class IdTable:
    """One row per (controller, id, format, direction): count, last data and
    the bytes that changed, cycle time and rate."""

    def __init__(self):
        self.clear()

    def clear(self):
        self._entries = {}
        # Frames not counted because MAX_IDS keys were held already.
        self.dropped_keys = 0

    def __len__(self):
        return len(self._entries)

    def add(self, frames):
        entries = self._entries
        for t, idx, ident, ext, fd, brs, rtr, length, data, tx in frames:
            key = (idx, ident, bool(ext), bool(tx))
            e = entries.get(key)
            if e is None:
                if len(entries) >= MAX_IDS:
                    self.dropped_keys += 1
                    continue
                e = entries[key] = _Entry()
            data = bytes(data)
            if e.data is None:
                e.changed = [False] * len(data)
            elif len(data) != len(e.data) or length != e.length:
                e.changed = [True] * len(data)
            else:
                e.changed = [a != b for a, b in zip(data, e.data)]
            e.data, e.length = data, length
            e.count += 1
            if e.times and t < e.times[-1]:
                e.times.clear()          # the clock stepped back: no negative cycles
            e.times.append(t)
            e.rate.add(t, 1)
            e.cycle = None

    def rows(self, now=None, name_of=None, accept=None, limit=None):
        """The rows sorted by controller, id, format and direction, as dicts
        for the page's table (times in ms with one decimal, "" until known):
        those of the identifiers `accept(ident)` takes, the first `limit`."""
        now = time.time() if now is None else now
        out = []
        for key in sorted(self._entries):
            idx, ident, ext, tx = key
            if accept is not None and not accept(ident):
                continue
            if limit is not None and len(out) >= limit:
                break
            e = self._entries[key]
            if e.cycle is None:
                e.cycle = self._cycle(e.times)
            name = name_of(ident, ext) if name_of else None
            out.append({
                "key": row_key(*key), "ctl": idx, "dir": "Tx" if tx else "Rx",
                "id": canframes.id_text(ident, ext), "name": name or "",
                "count": e.count, "len": e.length, "bytes": ["%02x" % b for b in e.data],
                "changed": list(e.changed), "cycle": e.cycle[0], "cycle_min": e.cycle[1],
                "cycle_max": e.cycle[2], "rate": "%.1f" % (e.rate.total(now) / RATE_WINDOW)})
        return out

    @staticmethod
    def _cycle(times):
        if len(times) < 2:
            return "", "", ""
        gaps = [b - a for a, b in zip(times, list(times)[1:])]
        return (_ms((times[-1] - times[0]) / len(gaps)), _ms(min(gaps)), _ms(max(gaps)))


BUS_WINDOW = 1.0
DEFAULT_RATES = (500000, 2000000)


class BusLoad:
    """How busy each controller's bus was over the last BUS_WINDOW seconds,
    from the frames' worst-case bit lengths (frames sent and received alike:
    they share one bus) and the controller's bit rates. The estimate can pass
    1.0 on a saturated bus, as worst-case stuffing overcounts."""

    def __init__(self):
        self._rates = {}
        self._busy = {}

    def set_rates(self, idx, bitrate, data_bitrate):
        for r in (bitrate, data_bitrate):
            if not isinstance(r, numbers.Real) or not r > 0 or math.isinf(r):
                raise ValueError("a bit rate is a positive number, not %r" % (r,))
        self._rates[idx] = (bitrate, data_bitrate)

    def assumed(self, idx):
        """True while controller idx's rates are the default ones (never set)."""
        return idx not in self._rates

    def rates(self, idx):
        return self._rates.get(idx, DEFAULT_RATES)

    def add(self, frames):
        for t, idx, ident, ext, fd, brs, rtr, length, data, tx in frames:
            busy = self._busy.get(idx)
            if busy is None:
                busy = self._busy[idx] = _Window(BUS_WINDOW, BUS_WINDOW / 100)
            bits = canframes.frame_bits(ext, fd, brs, rtr, length)
            busy.add(t, canframes.bus_time(bits, *self.rates(idx)))

    def load(self, idx, now=None):
        """The fraction of the last BUS_WINDOW seconds controller idx's frames
        kept its bus busy."""
        busy = self._busy.get(idx)
        if busy is None:
            return 0.0
        return busy.total(time.time() if now is None else now) / BUS_WINDOW

    def clear(self):
        self._busy.clear()


SIGNAL_KEEP = 20000


class SignalSeries:
    """The values of the signals chosen for a plot ("Message.Signal"), the
    newest SIGNAL_KEEP of each. Values are numbers, as cantools decodes
    with decode_choices=False; a choice's name (text) is not plotted."""

    KEEP = SIGNAL_KEEP

    def __init__(self):
        self._series = {}

    def choose(self, names):
        """Plots these signals from now on; the values of those still chosen
        are kept."""
        self._series = {n: self._series.get(n) or collections.deque(maxlen=self.KEEP)
                        for n in names}

    @property
    def chosen(self):
        return list(self._series)

    def add(self, t, message, values):
        if not self._series:
            return
        for signal, value in values.items():
            s = self._series.get(message + "." + signal)
            # A choice decoded as cantools' NamedSignalValue plots as its number.
            value = getattr(value, "value", value)
            if s is not None and isinstance(value, numbers.Real):
                s.append((t, value))

    def clear(self):
        for s in self._series.values():
            s.clear()

    def _within(self, window, now):
        start = now - window
        for name, s in self._series.items():
            # From the newest back: a short window of a long series is quick.
            points = []
            for t, v in reversed(s):
                if t < start:
                    break
                if t <= now:
                    points.append((t, v))
            points.reverse()
            yield name, points

    def series(self, window, now=None):
        """{name: [[t - now, value], ...]} of the last `window` seconds."""
        now = time.time() if now is None else now
        return {name: [[round(t - now, 3), v] for t, v in points]
                for name, points in self._within(window, now)}

    def csv(self, window, now=None):
        """The last `window` seconds as CSV text: time,signal,value, in time order."""
        now = time.time() if now is None else now
        rows = sorted((t, name, v) for name, points in self._within(window, now)
                      for t, v in points)
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["time", "signal", "value"])
        for t, name, v in rows:
            w.writerow(["%.6f" % t, name, v])
        return out.getvalue()


LOG_FORMATS = (".asc", ".blf", ".log", ".csv")


def log_name_problem(name):
    """Why `name` is no name for a new log file, in the page's words; None if fine."""
    if not isinstance(name, str) or not name.strip():
        return "give the log file a name, such as trace.asc"
    seps = {"/", "\\", os.sep} | ({os.altsep} if os.altsep else set())
    if any(s in name for s in seps):
        return "a log file name is a bare file name, without folders: %s" % name
    if name.startswith("."):
        return "a log file name cannot start with a dot: %s" % name
    if any(ord(c) < 32 or c == "\x7f" for c in name):
        return "a log file name has no control characters"
    stem, suffix = os.path.splitext(name)
    if suffix.lower() not in LOG_FORMATS:
        return "a log file name ends in .asc, .blf, .log or .csv: %s" % name
    if not stem.strip():
        return "a log file name needs a name before %s" % suffix
    return None


def log_message(f):
    """A frame as python-can's Message, for its log writers. The channel is
    the controller's index: ASC and BLF read it back as that number, .log as
    "can<index>"; CSV keeps no channel, direction or CAN FD flags."""
    import can

    t, idx, ident, ext, fd, brs, rtr, length, data, tx = f
    return can.Message(timestamp=t, arbitration_id=ident, is_extended_id=ext,
                       is_remote_frame=rtr, is_fd=fd, bitrate_switch=brs, dlc=length,
                       data=None if rtr else data, channel=idx, is_rx=not tx)


def _reason(e):
    return e.strerror if isinstance(e, OSError) and e.strerror else str(e)


class CanLog:
    """A log file that grows for as long as it runs, written by python-can's
    own writers (the format by the name's suffix). A failed write stops it
    and keeps the reason; nothing raises into the caller once it runs."""

    def __init__(self, directory):
        self.directory = directory
        self.path = None
        self.frames = 0
        self.error = None
        self._writer = None
        self._ident = None
        self._size = 0

    @property
    def running(self):
        return self._writer is not None

    def start(self, name):
        """Starts a new log `name` in the directory; ValueError says why not."""
        if self.running:
            raise ValueError("a log is running already: stop it first")
        wrong = log_name_problem(name)
        if wrong:
            raise ValueError(wrong)
        try:
            import can
        except ImportError:
            raise ValueError("logging needs python-can: pip install 'vorn[ui]'") from None
        path = os.path.join(self.directory, name)
        suffix = os.path.splitext(name)[1].lower()
        binary = suffix == ".blf"
        try:
            # "x": a log never replaces a file, not even one made a moment ago.
            f = open(path, "xb+" if binary else "x", **({} if binary else {"encoding": "utf-8"}))
        except FileExistsError:
            raise ValueError("%s exists already: choose another name" % name) from None
        except OSError as e:
            raise ValueError("could not create the log file %s in %s: %s" % (
                name, self.directory, e.strerror or e)) from e
        try:
            writer = {".asc": can.ASCWriter, ".blf": can.BLFWriter,
                      ".log": can.CanutilsLogWriter, ".csv": can.CSVWriter}[suffix](f)
            st = os.fstat(f.fileno())
        except Exception as e:
            f.close()
            os.unlink(path)
            raise ValueError("could not start the log file %s: %s" % (name, e)) from e
        self._writer, self._ident = writer, (st.st_dev, st.st_ino)
        self.path, self.frames, self.error, self._size = path, 0, None, 0

    def write(self, frames):
        """Writes the frames; a failure stops the log (status() says why)."""
        if not self.running:
            return
        try:
            self._check()
            on = self._writer.on_message_received
            for f in frames:
                on(log_message(f))
                self.frames += 1
        except Exception as e:
            self._fail(e)

    def _check(self):
        # Writes to a file removed or replaced go nowhere anyone can read.
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            raise OSError("the log file was removed") from None
        if (st.st_dev, st.st_ino) != self._ident:
            raise OSError("the log file was replaced by another file")
        self._size = st.st_size

    def _fail(self, e):
        self.error = "the log stopped: %s" % _reason(e)
        self._close()

    def _close(self):
        writer, self._writer = self._writer, None
        try:
            writer.stop()
        except Exception as e:
            if self.error is None:
                self.error = "the log could not be completed: %s" % _reason(e)
            # The file stays open after a failed flush: close it for good.
            try:
                writer.file.close()
            except Exception:
                pass

    def stop(self):
        """Closes the log file (a BLF file gets its header completed)."""
        if self.running:
            self._close()

    def status(self):
        """{"path", "frames" (handed to the writer, which buffers some),
        "size" (bytes on disk), "running", "error"}."""
        if self.running:
            try:
                self._check()
            except OSError as e:
                self._fail(e)
        elif self.path is not None:
            try:
                self._size = os.path.getsize(self.path)
            except OSError:
                pass
        return {"path": self.path, "frames": self.frames, "size": self._size,
                "running": self.running, "error": self.error}


class Counter:
    """What changes in a periodic frame from one send to the next: nothing,
    one data byte counting up (wrapping at 256), or a database signal
    stepping through its values (a message's alive counter), re-encoded for
    each send. `spec["counter"]` is None, {"byte": index} or {"signal":
    name, "message": name, "values": {signal: value}, "databases": [paths]}."""

    def __init__(self, counter, spec):
        self.byte = self.signal = None
        if not counter:
            return
        if "byte" in counter:
            self.byte = counter["byte"]
            if not 0 <= self.byte < len(spec["data"]):
                raise ValueError("the counter byte %d is not in the frame's %d bytes" % (
                    self.byte, len(spec["data"])))
            self.base = bytes(spec["data"])
            return
        from vorn_bridge import candb

        self.db = candb.Databases(counter["databases"])
        self.message, self.signal = counter["message"], counter["signal"]
        self.values = dict(counter.get("values") or {})
        message = self.db.message(self.message)
        signal = {s.name: s for s in message.signals}.get(self.signal)
        if signal is None:
            raise ValueError("%s has no signal %s to count with" % (self.message, self.signal))
        lo, hi = candb.signal_range(signal)
        if signal.is_float or not (math.isfinite(lo) and math.isfinite(hi)):
            raise ValueError("%s cannot count: it has no range of whole steps" % self.signal)
        step = signal.scale or 1
        # From the value given (else the lowest), a step of one raw unit per send.
        start = self.values.get(self.signal, lo)
        self.steps = int(round((hi - lo) / step)) + 1
        self.first = int(round((float(start) - lo) / step)) if isinstance(start, (int, float)) else 0
        self.lo, self.step = lo, step
        self.data(0)                     # a value that does not encode fails now, not later

    def __bool__(self):
        return self.byte is not None or self.signal is not None

    def data(self, n):
        """The data of the n-th send (from 0)."""
        if self.byte is not None:
            data = bytearray(self.base)
            data[self.byte] = (data[self.byte] + n) & 0xFF
            return list(data)
        raw = (self.first + n) % self.steps
        value = self.lo + raw * self.step
        if float(value).is_integer():
            value = int(value)
        return list(self.db.encode(self.message, dict(self.values, **{self.signal: value}))[1])
