"""The process that owns the bridge for `vorn ui`.

The module holds the interpreter lock for a whole exchange (up to 2 s on a
silent device), so no exchange may run in the web server's process. This one
opens the bridge, runs the page's calls one at a time, polls what the page
shows live (CAN, ADC, GPIO inputs, UART), and sends everything back in
batches over one connection: ("reply", id, ok, value) for a call, ("batch",
{...}) for the polled data and the trace lines.

    python -m vorn_cli.ui.worker FD      FD: a socket, a multiprocessing Connection
"""
import collections
import logging
import os
import select
import signal
import sys
import time
from multiprocessing.connection import Connection

from . import canview

# Batches go out this often; the page redraws at about the same rate.
BATCH_PERIOD = 0.05
# Trace lines kept for the next batch: more exchanges than this between two
# batches (CAN at full speed) leave only the newest.
TRACE_KEEP = 400
# A panel whose polling failed is left alone this long, so that a device that
# stops answering (2 s per try) does not hold up the other panels.
BACKOFF = 3.0
# CAN frames fetched per controller before the worker looks at its calls again.
CAN_BURST = 200
# Pauses between reads of an idle CAN bus: from the first to the longest.
CAN_IDLE_FIRST, CAN_IDLE_MAX = 0.002, 0.05


class _TraceLines(logging.Handler):
    """Keeps the VORN_TRACE lines of the exchanges, the newest TRACE_KEEP of
    the page's calls and of the worker's own polling apart, so that polling
    never pushes a call's line out; and the last call's exchange itself
    (vorn_trace.observer.TracedExchange), for what the module does not tell."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.calls = collections.deque(maxlen=TRACE_KEEP)
        self.polls = collections.deque(maxlen=TRACE_KEEP)
        self.count = 0
        self.polling = False
        self.last_call = None

    def emit(self, record):
        self.count += 1
        (self.polls if self.polling else self.calls).append(record.getMessage())
        if not self.polling:
            self.last_call = getattr(record, "exchange", None)

    def take(self):
        taken = list(self.calls), list(self.polls)
        self.calls.clear()
        self.polls.clear()
        return taken


def install_trace():
    """Every exchange of this process as a trace line (vorn_trace's format);
    must run before `vorn` is imported, which reads VORN_TRACE then."""
    from vorn_trace.observer import trace_destination

    try:
        off = trace_destination(os.environ.get("VORN_TRACE", "")) is None
    except ValueError:
        off = False     # importing vorn reports it, with the rule
    if off:
        os.environ["VORN_TRACE"] = "1"
    handler = _TraceLines()
    log = logging.getLogger("vorn.trace")
    log.setLevel(logging.DEBUG)
    log.addHandler(handler)
    log.propagate = False
    return handler


# The bridge's name, for the words of its failures (vorn_bridge.explain).
bridge_name = None


def error_text(exc):
    """What the page shows for a failure: the library's message with its
    cause, and what it means or what to do, in the page's terms; never a
    traceback."""
    from vorn_bridge.explain import explain
    from ..device import CliError

    if isinstance(exc, CliError):
        return str(exc)
    return explain(exc, bridge_name, "page")


def open_bridge(target, baud):
    """(context manager yielding (name, Device)) for a connect request; the
    one place that turns a target into a bridge."""
    from ..device import opened

    return opened(target, baud, "page")


# ------------------------------------------------------------- conversions

def _argument(vorn, value):
    """Call arguments arrive as plain values; ("enum", "GPIODir", "OUTPUT"),
    ("can", {...}) and ("lin", {...}) stand for the module's own types."""
    if isinstance(value, tuple) and value and value[0] == "enum":
        return getattr(getattr(vorn, value[1]), value[2])
    if isinstance(value, tuple) and value and value[0] == "can":
        return can_message(vorn, value[1])
    if isinstance(value, tuple) and value and value[0] == "lin":
        spec = value[1]
        return vorn.LINMessage(spec["id"], spec["data"], getattr(vorn.LINChecksum, spec["type"]))
    return value


def can_message(vorn, spec):
    """The CANMessage a frame of the page describes: {"id", "data", "ext",
    "fd", "brs", "remote", "dlc"}; ValueError for one no controller sends."""
    from vorn_bridge import canframes

    remote = spec.get("remote", False)
    wrong = canframes.problem(len(spec["data"]), spec["fd"], spec["brs"], remote,
                              canframes.PAGE_WORDS)
    if wrong:
        raise ValueError(wrong)
    if remote:
        msg = vorn.CANMessage(spec["id"], spec.get("dlc") or 0)
    else:
        msg = vorn.CANMessage(spec["id"], spec["data"], spec["fd"], spec["brs"])
    msg.ext = spec["ext"] or spec["id"] > 0x7FF
    return msg


def plain(value):
    """A result as values the page can use without the module."""
    import vorn

    if isinstance(value, vorn.CANMessage):
        return frame_tuple(value)
    if isinstance(value, vorn.CANState):
        return {"state": value.state, "tx_err": value.tx_err, "rx_err": value.rx_err}
    if isinstance(value, vorn.LINMessage):
        known = value.type in vorn.LINChecksum.__members__.values()
        return {"id": value.id, "data": value.data,
                "type": value.type.name if known else str(int(value.type))}
    if isinstance(value, vorn.LINStatus):
        return {"id": value.id, "success": value.success}
    if hasattr(value, "name") and hasattr(value, "value") and type(value).__module__ == "vorn":
        return value.name
    return value


def frame_tuple(msg, idx=None, tx=False):
    """(time, controller, id, ext, fd, brs, rtr, length, data bytes, sent by
    this host)."""
    data = msg.data
    return (time.time(), idx, msg.id & 0x1FFFFFFF, msg.ext, msg.fd, msg.brs, msg.rtr, len(data),
            b"" if msg.rtr else bytes(data), tx)


# ---------------------------------------------------------------- the worker

class Worker:
    def __init__(self, conn, dev, trace):
        import vorn

        self.vorn = vorn
        self.conn = conn
        self.dev = dev
        self.trace = trace
        self.polls = {"can": set(), "adc": set(), "gpio": set(), "uart": set(), "can_state": set()}
        self.periods = {"adc": 0.1, "gpio": 0.5, "uart": 0.25, "can_state": 1.0,
                        "can": CAN_IDLE_FIRST}
        self.due = collections.defaultdict(float)
        self.backoff = {}
        self.periodic = {}
        self.batch = self._empty_batch()
        self.sent_at = time.monotonic()

    @staticmethod
    def _empty_batch():
        return {"can": [], "adc": [], "gpio": {}, "uart": {}, "can_state": {}, "errors": {},
                "periodic": {}}

    # -- calls from the page

    def call(self, method, args, ident=None):
        """A Device method by name, or one of the page's own composite calls."""
        if method == "memory":
            from .memory_worker import run
            return run(self, ident, *args)
        if method == "i2c_scan":
            return self.i2c_scan(*args)
        if method == "info":
            return self.info()
        if not hasattr(self.dev, method) or method.startswith("_"):
            raise ValueError("no such call %r" % method)
        converted = [_argument(self.vorn, a) for a in args]
        result = plain(getattr(self.dev, method)(*converted))
        if method == "can_write":
            # What this host sends shows beside what it receives.
            self.batch["can"].append(frame_tuple(converted[0], converted[1] if len(converted) > 1
                                                 else 0, tx=True))
        if method == "lin_status":
            result["outcome"] = self.lin_outcome()
        return result

    def lin_outcome(self):
        """What the status just read says failed. The module tells only
        success; the answer (last id, status word u16 little-endian) is in
        the exchange the trace hook reported."""
        from vorn_bridge.explain import bridge_kind, lin_outcome
        from vorn_trace import FUNCTIONS, KINDS

        ex = self.trace.last_call
        lin = KINDS.index("LIN")
        if ex is None or ex.answer is None or len(ex.answer) < 3 or \
                (ex.periph_id, ex.periph_fn) != (lin, FUNCTIONS[lin].index("status")):
            return "unknown (no trace of the answer)"
        return lin_outcome(int.from_bytes(ex.answer[1:3], "little"), bridge_kind(bridge_name))

    def info(self):
        from ..commands import KINDS
        from ..device import serial_of
        return {"serial": serial_of(self.dev)[0], "req_max": self.dev.req_max_size(),
                "resp_max": self.dev.resp_max_size(),
                "counts": {k: self.dev.num_inst(getattr(self.vorn.InstID, k)) for k in KINDS}}

    def i2c_scan(self, idx, first=0x08, last=0x77):
        from ..commands import _answers
        return [a for a in range(first, last + 1) if _answers(self.dev, a, "auto", idx)]

    def handle(self, msg):
        kind = msg[0]
        if kind == "call":
            _, ident, method, args = msg
            try:
                self.conn.send(("reply", ident, True, self.call(method, args, ident)))
            except Exception as e:       # each failure is the page's to show
                self.conn.send(("reply", ident, False, error_text(e)))
        elif kind == "poll":
            _, what, instances = msg
            self.polls[what] = set(instances)
            self.backoff.pop(what, None)
        elif kind == "periodic":
            _, key, spec, seconds, idx = msg
            if seconds is None:
                job = self.periodic.pop(key, None)
                if job is not None:
                    self.batch["periodic"][key] = {"sent": job["sent"], "error": None,
                                                   "stopped": True}
            else:
                try:
                    counter = canview.Counter(spec.get("counter"), spec)
                    msg = _argument(self.vorn, ("can", spec))
                except (ValueError, TypeError, KeyError, RuntimeError) as e:
                    self.batch["periodic"][key] = {"sent": 0, "error": error_text(e)}
                    return True
                self.periodic[key] = {"msg": msg, "spec": spec, "counter": counter,
                                      "period": max(0.001, float(seconds)),
                                      "idx": idx, "next": time.monotonic(), "sent": 0}
        elif kind == "close":
            return False
        return True

    # -- polling

    def _poll(self, what, func):
        now = time.monotonic()
        if not self.polls[what] or now < self.due[what] or now < self.backoff.get(what, 0):
            return
        self.due[what] = now + self.periods[what]
        self.trace.polling = True
        try:
            func()
            if self.backoff.pop(what, None) is not None or what in self.batch["errors"]:
                self.batch["errors"][what] = None
        except Exception as e:
            self.backoff[what] = time.monotonic() + BACKOFF
            self.batch["errors"][what] = error_text(e)
        finally:
            self.trace.polling = False

    def _can(self):
        got = False
        for idx in sorted(self.polls["can"]):
            for _ in range(CAN_BURST):
                msg = self.dev.can_read(idx)
                if msg is None:
                    break
                got = True
                self.batch["can"].append(frame_tuple(msg, idx))
        if got:
            self.due["can"] = 0.0        # more may be waiting: come back at once
            self.periods["can"] = CAN_IDLE_FIRST
        else:
            # An idle bus is asked less and less often, as `vorn can dump` does.
            self.periods["can"] = min(self.periods["can"] * 2, CAN_IDLE_MAX)

    def _adc(self):
        now = time.time()
        for ch in sorted(self.polls["adc"]):
            self.batch["adc"].append((now, ch, self.dev.adc_read(ch)))

    def _gpio(self):
        for idx in sorted(self.polls["gpio"]):
            self.batch["gpio"][idx] = self.dev.gpio_read(idx)

    def _uart(self):
        for idx in sorted(self.polls["uart"]):
            data = self.dev.uart_read(256, idx)
            if data:
                self.batch["uart"][idx] = self.batch["uart"].get(idx, b"") + bytes(data)

    def _can_state(self):
        for idx in sorted(self.polls["can_state"]):
            self.batch["can_state"][idx] = plain(self.dev.can_state(idx))

    def _periodic(self):
        now = time.monotonic()
        for key, job in list(self.periodic.items()):
            if now < job["next"]:
                continue
            # A late tick sends once, not a burst to catch up.
            job["next"] = max(job["next"] + job["period"], now)
            try:
                msg = job["msg"]
                if job["counter"]:
                    msg = _argument(self.vorn, ("can", dict(
                        job["spec"], data=job["counter"].data(job["sent"]))))
                self.dev.can_write(msg, job["idx"])
                self.batch["can"].append(frame_tuple(msg, job["idx"], tx=True))
                job["sent"] += 1
                self.batch["periodic"][key] = {"sent": job["sent"], "error": None}
            except Exception as e:
                self.periodic.pop(key)
                self.batch["periodic"][key] = {"sent": job["sent"], "error": error_text(e)}

    def _next_wake(self):
        wake = self.sent_at + BATCH_PERIOD
        for what, instances in self.polls.items():
            if instances:
                wake = min(wake, max(self.due[what], self.backoff.get(what, 0)))
        for job in self.periodic.values():
            wake = min(wake, job["next"])
        return wake

    def flush(self):
        batch, self.batch = self.batch, self._empty_batch()
        batch["trace"], batch["trace_polls"] = self.trace.take()
        batch["exchanges"] = self.trace.count
        self.conn.send(("batch", batch))
        self.sent_at = time.monotonic()

    def _waiting(self, timeout):
        # select() on the socket itself: Connection.poll() builds a selector
        # each time, and this runs between every burst of CAN reads.
        return bool(select.select([self.conn.fileno()], [], [], timeout)[0])

    def run(self):
        while True:
            while self._waiting(max(0.0, self._next_wake() - time.monotonic())):
                if not self.handle(self.conn.recv()):
                    return
                if time.monotonic() >= self._next_wake():
                    break
            self.keep_up()

    def keep_up(self):
        """What runs between calls, and between the commands of a long one:
        periodic sends, the live panels' polling, the batches."""
        self._periodic()
        self._poll("can", self._can)
        self._poll("adc", self._adc)
        self._poll("gpio", self._gpio)
        self._poll("uart", self._uart)
        self._poll("can_state", self._can_state)
        if time.monotonic() >= self.sent_at + BATCH_PERIOD:
            self.flush()


def serve(conn):
    """Waits for ("open", target, baud), answers ("opened", name, info) or
    ("failed", text), then works until ("close",) or the page's end."""
    trace = install_trace()
    msg = conn.recv()
    if msg[0] != "open":
        return 2
    _, target, baud = msg
    global bridge_name
    if target is not None:
        from ..device import describe
        bridge_name = describe(target)
    try:
        bridge = open_bridge(target, baud)
        name, dev = bridge.__enter__()
        bridge_name = name
    except Exception as e:
        conn.send(("failed", error_text(e)))
        return 1
    try:
        worker = Worker(conn, dev, trace)
        conn.send(("opened", name, worker.info()))
        worker.flush()
        worker.run()
    except (EOFError, OSError):
        pass                             # the page's process has gone
    except Exception as e:
        try:
            conn.send(("failed", error_text(e)))
        except OSError:
            pass
    finally:
        dev = worker = None
        bridge.__exit__(None, None, None)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # Ctrl-C in the terminal reaches the whole process group: the page's
    # process decides when the bridge is let go.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    conn = Connection(int(argv[0]))
    try:
        return serve(conn)
    except (EOFError, OSError, BrokenPipeError):
        return 0
    finally:
        conn.close()


if __name__ == "__main__":
    sys.exit(main())
