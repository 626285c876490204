"""Recorded sessions: one JSON object per line, one line per exchange.

    {"time": 1797490950.123456, "device": "/dev/ttyACM0", "seconds": 0.000412,
     "request": {"periph_id": 1, "periph_idx": 0, "periph_fn": 4, "payload": "2301..."},
     "response": {"retcode": 0, "payload": ""}}

A failed exchange has "error" instead of "response": {"kind", "message"} and,
for a refused status, "retcode". The kinds, from the library's messages:

- "timeout": no (complete) answer in time ("UART timeout", "USB transfer
  response failed");
- "bad response": the device answered with a non-zero status (or announced a
  payload above the limit, retcode 0);
- "wrong length": a USB transfer that did not hold exactly one frame;
- "read failed", "write failed": the channel itself failed;
- "not sent": the transport refused the request before sending it;
- "other": any other message.
"""

import json

_KIND_OF_MESSAGE = {
    "UART timeout": "timeout",
    "USB transfer response failed": "timeout",
    "wrong USB transfer response length": "wrong length",
    "read failed": "read failed",
    "write failed": "write failed",
    "USB transfer request failed": "write failed",
    "USB transfer ZLP request failed": "write failed",
    "wrong USB transfer request length": "write failed",
    "request payload size too large": "not sent",
    "request payload size bad": "not sent",
}
#: How the library's message for a refused status begins, before the status.
BAD_RESPONSE = "bad response "


def error_record(message):
    """The "error" object for a failure's message."""
    if message.startswith(BAD_RESPONSE):
        try:
            return {"kind": "bad response", "message": message,
                    "retcode": int(message[len(BAD_RESPONSE):])}
        except ValueError:
            pass
    return {"kind": _KIND_OF_MESSAGE.get(message, "other"), "message": message}


def exchange_record(device, periph_id, periph_idx, periph_fn, request, retcode, answer, error,
                    started, seconds):
    """The JSON object of one exchange (see the module's docstring); the
    arguments are those the `vorn` module's observer passes."""
    rec = {"time": round(started, 6), "device": device, "seconds": round(seconds, 6),
           "request": {"periph_id": periph_id, "periph_idx": periph_idx,
                       "periph_fn": periph_fn, "payload": bytes(request).hex()}}
    if error is not None:
        rec["error"] = error_record(error)
    else:
        rec["response"] = {"retcode": retcode, "payload": bytes(answer).hex()}
    return rec


class Exchange:
    """One recorded exchange, checked: `frame` is the request frame as sent."""

    def __init__(self, rec):
        req = rec["request"]
        self.device = str(rec["device"])
        self.periph_id, self.periph_idx, self.periph_fn = (
            _u16(req[k]) for k in ("periph_id", "periph_idx", "periph_fn"))
        self.payload = bytes.fromhex(req["payload"])
        self.seconds = float(rec.get("seconds", 0.0))
        if "response" in rec:
            self.retcode = int(rec["response"]["retcode"])
            self.answer = bytes.fromhex(rec["response"]["payload"])
            self.error = None
        else:
            self.retcode = rec["error"].get("retcode")
            self.answer = None
            self.error = rec["error"]["kind"]
            self.message = str(rec["error"]["message"])
        if len(self.payload) > 0xFFFF:
            raise ValueError("request payload longer than 65535 bytes")

    @property
    def frame(self):
        """The request frame as sent: header and payload, as bytes."""
        return (self.periph_id.to_bytes(2, "little") + self.periph_idx.to_bytes(2, "little")
                + self.periph_fn.to_bytes(2, "little") + len(self.payload).to_bytes(2, "little")
                + self.payload)


def _u16(value):
    if not isinstance(value, int) or not 0 <= value <= 0xFFFF:
        raise ValueError("%r is not a 16-bit header field" % (value,))
    return value


def read_session(path):
    """Every Exchange in the file, in order. A line that is not a recorded
    exchange raises ValueError naming the file and line."""
    exchanges = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                exchanges.append(Exchange(json.loads(line)))
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                raise ValueError("%s:%d: not a recorded exchange (%s: %s)"
                                 % (path, number, type(e).__name__, e)) from None
    return exchanges
