"""`vorn-sim --can-dbc FILE`: every message of the databases on the virtual
bus at its cycle time (the file's cycle-time attribute, else DEFAULT_CYCLE),
with signal values that move within their ranges: a multiplexer and a signal
with choices step through their values, any other signal ramps from its
lowest value to its highest and starts again.

Imported only with --can-dbc: it needs cantools, which the model does not.
"""

import math
import time

from vorn_bridge import candb

DEFAULT_CYCLE = 0.1
# A ramp crosses a signal's range in about this many frames; a small range
# (a 4-bit counter) one raw step per frame.
RAMP_FRAMES = 50


def _raw_range(signal):
    """The raw values that decode into the signal's physical range."""
    lo, hi = candb.signal_range(signal)
    ends = sorted(((lo - signal.offset) / signal.scale, (hi - signal.offset) / signal.scale))
    # A hair's width for the float error of min/scale (4.2 / 0.001).
    return math.ceil(ends[0] - 1e-6), math.floor(ends[1] + 1e-6)


class _Schedule:
    """One message: when it is due next and how many frames it has sent."""

    def __init__(self, message, now):
        self.message = message
        cycle = message.cycle_time
        self.period = cycle / 1000.0 if cycle else DEFAULT_CYCLE
        self.due = now + self.period
        self.count = 0
        self.signals = {s.name: s for s in message.signals}

    def _value(self, signal, choices=None):
        k = self.count
        if choices:
            return choices[k % len(choices)]
        if signal.is_float:
            lo, hi = candb.signal_range(signal)
            lo, hi = (lo, hi) if math.isfinite(lo) and math.isfinite(hi) else (-1000.0, 1000.0)
            value = lo + (hi - lo) * (k % RAMP_FRAMES) / RAMP_FRAMES
            return (value - signal.offset) / signal.scale
        lo, hi = _raw_range(signal)
        step = max(1, (hi - lo + 1) // RAMP_FRAMES)
        return lo + (k * step) % (hi - lo + 1)

    def _raw_values(self, tree, out):
        for node in tree:
            if isinstance(node, str):
                signal = self.signals[node]
                out[node] = self._value(signal, sorted(signal.choices) if signal.choices else None)
                continue
            for mux, branches in node.items():
                ids = sorted(branches)
                out[mux] = self._value(self.signals[mux], ids)
                self._raw_values(branches[out[mux]], out)

    def frame(self):
        """The message's next frame: its data with this step's values."""
        values = {}
        self._raw_values(self.message.signal_tree, values)
        data = self.message.encode(values, scaling=False, strict=False)
        self.count += 1
        return data


class DbcTraffic:
    """The messages of `paths` (DatabaseError names a file that cannot be
    read) as frames on CAN instance `idx`'s bus."""

    def __init__(self, paths, idx=0, now=None):
        self.idx = idx
        databases = candb.Databases(paths)
        now = time.monotonic() if now is None else now
        self.schedules = [_Schedule(m, now) for m in databases.messages]
        if not self.schedules:
            raise candb.DatabaseError("%s: no messages to send" % ", ".join(paths))
        for s in self.schedules:
            # Every message is built once now, so that one the generator
            # cannot fill (a container, a range that holds no value) is
            # refused at the start rather than ending the device later.
            try:
                s.frame()
            except Exception as e:
                raise candb.DatabaseError("%s: cannot send message %s: %s" % (
                    ", ".join(paths), s.message.name, e or type(e).__name__)) from e
            s.count = 0

    def next_due(self):
        return min(s.due for s in self.schedules)

    def run(self, model, now):
        """Sends every message that is due; each keeps its own beat, so a
        late loop sends once and does not catch up with a burst."""
        for s in self.schedules:
            if s.due <= now:
                m = s.message
                model.can_inject(self.idx, m.frame_id, s.frame(), ext=bool(m.is_extended_frame),
                                 fd=bool(m.is_fd))
                s.due += s.period
                if s.due <= now:
                    s.due = now + s.period
