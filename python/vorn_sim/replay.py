"""Serving a recorded session (`vorn-sim --replay session.jsonl [--device ID]`).

The recorded exchanges of one device are served in order. A request equal to
the next recorded one gets the recorded answer: its payload, its refusing
status, or silence where the recording has a time-out or a failed channel (a
USB recording replays on the pty the same way, as the frames are the same). A
response the host refused for an oversized payload_len, and a USB transfer of
the wrong length, are replayed as a header announcing 65535 bytes: over USB
that is a wrong length again, and a serial host refuses it at once ("bad
response 0"). Requests the transport refused before sending them are not in
the device's part of the session.

Each new opening of the port is served from the recording's start, as the
program that was recorded opened it afresh: a second run of the same program
replays as the first did. Until the new host's first request, progress()
still reports how far the last one got.

After an exchange that failed, the host resynchronises the link with an echo
of a few random bytes before its next request; such an echo is answered as
any bridge answers it and is not part of the recording.

The first request that differs from the recording, or comes after its end, is
answered with status DIFFERS, and so is every request after it until the port
is opened again: the session has left the recording. Both versions are
reported on vorn-sim's stderr ("vorn-sim: replay: request N differs ...") and
kept for the control socket's `log`; the host only sees "bad response -100".
"""

import sys

from vorn_trace import FUNCTIONS, describe_request
from vorn_trace.session import read_session

from .model import REQ_HEADER, RESP_HEADER, Status, encode_response

DIFFERS = Status.DIFFERS
ECHO_FN = FUNCTIONS[0].index("echo")
RESYNC_TOKEN_SIZE = 8


def _answer(exchange):
    if exchange.error is None:
        return encode_response(exchange.retcode, exchange.answer)
    if exchange.error == "bad response" and exchange.retcode:
        return encode_response(exchange.retcode)
    if exchange.error in ("bad response", "wrong length"):
        # A header announcing more than any answer holds, and nothing else:
        # over USB the transfer has the wrong length again; a serial host
        # refuses the announced length at once. Either way the host fails at
        # once, as it did when recording.
        return RESP_HEADER.pack(0, 0xFFFF)
    return b""


def _describe(frame):
    periph_id, periph_idx, periph_fn, _ = REQ_HEADER.unpack_from(frame)
    return describe_request(periph_id, periph_idx, periph_fn, frame[REQ_HEADER.size:])


class Replay:
    """A stand-in for DeviceModel: handle(frame) -> response bytes."""

    def __init__(self, path, device=None):
        exchanges = read_session(path)
        devices = list(dict.fromkeys(e.device for e in exchanges))
        if not devices:
            raise ValueError("%s holds no exchanges" % path)
        if device is None:
            if len(devices) > 1:
                raise ValueError("%s holds %d devices, choose one with --device: %s"
                                 % (path, len(devices), ", ".join(devices)))
            device = devices[0]
        elif device not in devices:
            raise ValueError("%s holds no device %r, only: %s" % (path, device, ", ".join(devices)))
        self.path, self.device = path, device
        self.exchanges = [e for e in exchanges if e.device == device and e.error != "not sent"]
        self.served = 0
        self.difference = None
        self.messages = []
        self._rewind = False

    def host_closed(self):
        """The host closed the port: the next opening starts from the top."""
        self._rewind = True

    def handle(self, frame):
        frame = bytes(frame)
        if self._rewind:
            self._rewind = False
            self.served, self.difference = 0, None
        if self.difference is None:
            expected = self.exchanges[self.served] if self.served < len(self.exchanges) else None
            if expected is not None and frame == expected.frame:
                self.served += 1
                return _answer(expected)
            if self._is_resync(frame):
                return encode_response(0, frame[REQ_HEADER.size:])
            self._report_difference(frame, expected)
        return encode_response(DIFFERS)

    def _is_resync(self, frame):
        """The host's echo that follows a failed exchange."""
        periph_id, _, periph_fn, payload_len = REQ_HEADER.unpack_from(frame)
        after_failure = self.served > 0 and self.exchanges[self.served - 1].error is not None
        return (after_failure and (periph_id, periph_fn, payload_len) == (0, ECHO_FN, RESYNC_TOKEN_SIZE)
                and len(frame) == REQ_HEADER.size + RESYNC_TOKEN_SIZE)

    def _report_difference(self, frame, expected):
        wanted = ("end of the recording" if expected is None else
                  describe_request(expected.periph_id, expected.periph_idx, expected.periph_fn,
                                   expected.payload))
        self.difference = ("request %d differs from the recording %s (device %s, %d exchanges)\n"
                           "  expected: %s\n  received: %s"
                           % (self.served + 1, self.path, self.device, len(self.exchanges),
                              wanted, _describe(frame)))
        self.messages.append(self.difference)
        print("vorn-sim: replay: " + self.difference, file=sys.stderr, flush=True)

    def progress(self):
        """How far the replay got, for the control socket."""
        return {"device": self.device, "served": self.served, "total": len(self.exchanges),
                "difference": self.difference}
