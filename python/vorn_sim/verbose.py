"""`vorn-sim -v`: each exchange served, as a trace line of the host's format."""

import sys
import time

from vorn_trace import format_exchange

from .model import REQ_HEADER, RESP_HEADER


def trace_line(started, port, frame, plan):
    """The line for request `frame` answered by `plan` ([(seconds, bytes), ...])."""
    periph_id, periph_idx, periph_fn, _ = REQ_HEADER.unpack_from(frame)
    sent = b"".join(data for _, data in plan)
    answer = error = None
    if not sent:
        error = "no answer"
    elif len(sent) < RESP_HEADER.size:
        error = "partial header [%s]" % sent.hex(" ")
    else:
        retcode, length = RESP_HEADER.unpack_from(sent)
        answer = sent[RESP_HEADER.size:]
        if retcode:
            error = "bad response %d" % retcode
        elif len(answer) != length:
            error = "header says %d payload bytes, %d sent" % (length, len(answer))
    seconds = max((dt for dt, _ in plan), default=0.0)
    return format_exchange(started, port, periph_id, periph_idx, periph_fn,
                           frame[REQ_HEADER.size:], answer, error, seconds)


def printer(port, stream=None):
    """A PtyServer trace callback printing each line to stderr."""
    def show(frame, plan):
        print(trace_line(time.time(), port, frame, plan), file=stream or sys.stderr, flush=True)
    return show
