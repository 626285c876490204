"""The sinks the `vorn` module feeds when the environment asks, at import:

- VORN_TRACE=1 (or yes, true, on, stderr, in any case): every exchange as a
  line (vorn_trace.format_exchange) on the logger `vorn.trace` at DEBUG. The
  logger is set to DEBUG unless the program set its level; with no logging
  handler configured, the lines go to stderr. Each record also carries the
  exchange itself as its attribute `exchange` (a `TracedExchange`), so that a
  handler that wants the bytes reads them there, not from the line.
- VORN_TRACE=PATH: the same lines appended to that file only. A value is
  taken as a path only when it looks like one: it holds a directory separator
  (`./yes`, `/tmp/trace`) or ends in an extension (`trace.log`).
- VORN_TRACE empty, 0, no, false or off: no tracing. Any other value fails the
  import, so that a typing slip neither writes a stray file nor goes unseen.
- VORN_RECORD=PATH: every exchange appended to that file as a JSON line
  (vorn_trace.session).

Neither changes what the program sees: a logging handler that raises is
reported as logging reports it (Handler.handleError), a recording that cannot
be written is reported once on stderr, and the exchange's result stands. A
file that cannot be opened fails the import of `vorn`.
"""

import collections
import json
import logging
import os
import sys

from . import format_exchange
from .session import exchange_record

#: The logger that trace lines go to.
LOGGER = "vorn.trace"

#: One exchange as the module reports it: `request` and `answer` are the
#: payloads (bytes), `retcode` the response's status; `retcode` and `answer`
#: are None when the exchange failed with `error`, the failure's message.
#: `started` is a time.time() value, `seconds` the time taken.
TracedExchange = collections.namedtuple(
    "TracedExchange", "device periph_id periph_idx periph_fn request retcode answer error started "
    "seconds")


class _Stderr(logging.StreamHandler):
    """Writes to whatever sys.stderr is at the time, like logging's last resort."""

    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.setFormatter(logging.Formatter("%(message)s"))

    @property
    def stream(self):
        return sys.stderr


class Tracer:
    """VORN_TRACE's sink: each exchange as a line on the logger `vorn.trace`,
    or appended to the file `path` only."""

    def __init__(self, path=None):
        self.logger = logging.getLogger(LOGGER)
        if self.logger.level == logging.NOTSET:
            self.logger.setLevel(logging.DEBUG)
        self.fallback = _Stderr()
        if path is not None:
            handler = logging.FileHandler(path, encoding="utf-8")
            handler.setFormatter(logging.Formatter("%(message)s"))
            self.logger.addHandler(handler)
            self.logger.propagate = False

    def __call__(self, device, periph_id, periph_idx, periph_fn, request, retcode, answer, error,
                 started, seconds):
        if not self.logger.isEnabledFor(logging.DEBUG):
            return
        line = format_exchange(started, device, periph_id, periph_idx, periph_fn, request,
                               answer, error, seconds)
        exchange = TracedExchange(device, periph_id, periph_idx, periph_fn, request, retcode,
                                  answer, error, started, seconds)
        record = self.logger.makeRecord(self.logger.name, logging.DEBUG, __file__, 0, line, None,
                                        None, extra={"exchange": exchange})
        try:
            if self.logger.hasHandlers():
                self.logger.handle(record)
            else:
                self.fallback.handle(record)
        except Exception:
            self.fallback.handleError(record)


class Recorder:
    """VORN_RECORD's sink: each exchange appended to the file `path` as a JSON
    line (vorn_trace.session); a failed write is reported once on stderr."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "a", encoding="utf-8")
        self.failed = False

    def __call__(self, *exchange):
        line = json.dumps(exchange_record(*exchange)) + "\n"
        try:
            self.file.write(line)
            self.file.flush()
        except Exception as e:
            if not self.failed:
                self.failed = True
                sys.stderr.write("vorn: recording to %s failed, the session is incomplete: %s\n"
                                 % (self.path, e))


_TO_STDERR = {"1", "yes", "true", "on", "stderr"}
_OFF = {"", "0", "no", "false", "off"}


def trace_destination(value):
    """Where VORN_TRACE=value sends the lines: None (off), "stderr" or a file
    path. ValueError for a value that is none of these."""
    word = value.strip().lower()
    if word in _OFF:
        return None
    if word in _TO_STDERR:
        return "stderr"
    separators = [os.sep] + ([os.altsep] if os.altsep else [])
    if any(sep in value for sep in separators) or len(os.path.splitext(value)[1]) > 1:
        return value
    raise ValueError("VORN_TRACE=%r is neither on (1, yes, true, on, stderr), off (0, no, false, "
                     "off) nor a file path (one with a directory or an extension, e.g. ./%s or "
                     "%s.log)" % (value, value, value))


def from_environment(environ=None):
    """The callable the module installs, or None when nothing is asked for.

    It takes (device, periph_id, periph_idx, periph_fn, request, retcode,
    answer, error, started, seconds) for each exchange."""
    environ = os.environ if environ is None else environ
    trace, record = environ.get("VORN_TRACE", ""), environ.get("VORN_RECORD", "")
    sinks = []
    destination = trace_destination(trace)
    if destination is not None:
        sinks.append(Tracer(None if destination == "stderr" else destination))
    if record:
        sinks.append(Recorder(record))
    if not sinks:
        return None

    def observe(*exchange):
        for sink in sinks:
            sink(*exchange)
    return observe
