"""Misbehaviour on demand: how the next response(s) leave the device.

Transport-independent (also imported under Python 3.11 by the USB simulator).
A fault turns the model's response frame into a list of timed writes:

- `delay(seconds)`: the device is busy and answers after `seconds`; requests
  that arrive meanwhile wait their turn.
- `late(seconds)`: the answer goes out after `seconds` (for instance past the
  host's 2 s deadline). The device goes on acting on requests that arrive
  meanwhile, but answers in order: theirs follow the late one, so a host
  that has given up on it finds it ahead of the next answer.
- `split(sizes=[1], gap=0.05, delay=0)`: the answer in pieces of these sizes
  (the rest is the last piece), the first after `delay`, then `gap` apart;
  `gap` may be a list, one entry per gap.
- `drop()`: no answer at all.
- `status(code, payload=b"")`: this retcode, with this payload.
- `wrong_length(payload_len=N | delta=K, extra=b"")`: the header announces
  N (or the real length + K) bytes, the real payload and `extra` follow.
- `duplicate(gap=None)`: the answer twice, in one write; with `gap`, the
  copy as a write of its own `gap` seconds later (on USB, one IN transfer
  each).
- `raw(data)`: these bytes instead of the answer.

Every fault accepts `count` (responses it applies to, default 1; 0 means until
cleared) and `periph_id` / `periph_fn` to apply only to matching requests. The
device has acted on the request whatever the fault.
"""

import struct

from .model import REQ_HEADER, decode_response, encode_response

KINDS = ("delay", "late", "split", "drop", "status", "wrong_length", "duplicate", "raw")


def as_bytes(value):
    """bytes from bytes, a list of ints or a hex string."""
    if isinstance(value, str):
        return bytes.fromhex(value)
    return bytes(value)


class Fault:
    def __init__(self, kind, count=1, periph_id=None, periph_fn=None, **params):
        if kind not in KINDS:
            raise ValueError("unknown fault %r (one of %s)" % (kind, ", ".join(KINDS)))
        self.kind = kind
        self.count = int(count)
        self.periph_id, self.periph_fn = periph_id, periph_fn
        self.params = params
        allowed = {
            "delay": {"seconds"}, "late": {"seconds"}, "split": {"sizes", "gap", "delay"},
            "drop": set(), "status": {"code", "payload"},
            "wrong_length": {"payload_len", "delta", "extra"}, "duplicate": {"gap"}, "raw": {"data"},
        }[kind]
        unknown = set(params) - allowed
        if unknown:
            raise ValueError("fault %s takes no %s" % (kind, ", ".join(sorted(unknown))))
        required = {"delay": "seconds", "late": "seconds", "status": "code", "raw": "data"}
        if kind in required and required[kind] not in params:
            raise ValueError("fault %s needs %s" % (kind, required[kind]))
        if kind == "wrong_length" and not params:
            raise ValueError("fault wrong_length needs payload_len, delta or extra")
        self.plan(encode_response(0))    # reject bad parameter values now, not mid-exchange

    def matches(self, frame):
        kind, _, fn, _ = REQ_HEADER.unpack_from(frame)
        return self.periph_id in (None, kind) and self.periph_fn in (None, fn)

    @property
    def holds(self):
        """The device is busy until this answer is out: requests wait their turn.
        Only a late answer lets the device act on them meanwhile."""
        return self.kind != "late"

    def plan(self, response):
        """[(seconds from now, bytes), ...] to send instead of `response`."""
        p = self.params
        if self.kind in ("delay", "late"):
            return [(float(p["seconds"]), response)]
        if self.kind == "drop":
            return []
        if self.kind == "raw":
            return [(0.0, as_bytes(p["data"]))]
        if self.kind == "duplicate":
            if p.get("gap") is None:
                return [(0.0, response + response)]
            return [(0.0, response), (float(p["gap"]), response)]
        if self.kind == "status":
            return [(0.0, encode_response(int(p["code"]), as_bytes(p.get("payload", b""))))]
        if self.kind == "wrong_length":
            retcode, payload = decode_response(response)
            n = p["payload_len"] if "payload_len" in p else len(payload) + int(p.get("delta", 0))
            return [(0.0, struct.pack("<hH", retcode, int(n) & 0xFFFF) + payload
                     + as_bytes(p.get("extra", b"")))]
        return self._split(response)

    def _split(self, response):
        p = self.params
        sizes = [int(s) for s in p.get("sizes", [1])]
        gap = p.get("gap", 0.05)
        gaps = ([float(g) for g in gap] if isinstance(gap, (list, tuple))
                else [float(gap)] * len(sizes))
        if any(s <= 0 for s in sizes) or len(gaps) < len(sizes):
            raise ValueError("split needs positive sizes and one gap per cut")
        out, at, pos = [], float(p.get("delay", 0.0)), 0
        for size, pause in zip(sizes + [len(response)], gaps[:len(sizes)] + [0.0]):
            piece = response[pos:pos + size]
            if not piece:
                break
            out.append((at, piece))
            pos += len(piece)
            at += pause
        return out


class FaultQueue:
    """Faults waiting for responses, applied first come first served."""

    def __init__(self):
        self._faults = []

    def add(self, kind, **params):
        fault = Fault(kind, **params)
        self._faults.append(fault)
        return fault

    def clear(self):
        self._faults.clear()

    def take(self, frame):
        """The fault for the response to `frame`, or None."""
        if len(frame) < REQ_HEADER.size:
            return None
        for fault in self._faults:
            if fault.matches(frame):
                if fault.count == 1:
                    self._faults.remove(fault)
                elif fault.count > 1:
                    fault.count -= 1
                return fault
        return None
