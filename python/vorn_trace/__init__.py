"""What went over the wire, in one format for every tool.

One exchange per line: time, transport, command by name, request payload, the
answer or the error, and the time taken::

    07:02:30.123456 /dev/pts/3 CAN[0] write [23 01 00 00 00 00 00 00 03 01 02 03] -> [] (0.412 ms)
    07:02:32.126020 /dev/pts/3 I2C[0] transceive [50 00 01 00 00 03 00] -> error: UART timeout (2000.163 ms)

The `vorn` module writes these lines to the logger `vorn.trace` when
VORN_TRACE is set at import (see vorn_trace.observer), `vorn --trace` does the
same, and `vorn-sim -v` prints them for the exchanges it serves.
`vorn_trace.session` reads and writes recorded sessions (VORN_RECORD).

Standard library only, and importable by Python 3.11 like vorn_sim.model.
"""

import time

#: The peripheral kinds by periph_id.
KINDS = ("METADATA", "CAN", "I2C", "GPIO", "PWM", "ADC", "DAC", "SPI", "UART", "LIN")

#: The commands of each kind by periph_fn: the Device method without its prefix.
FUNCTIONS = (
    ("serial", "num_inst", "echo", "req_max_size", "resp_max_size", "custom"),
    ("set_filter", "set_rate", "set_mode", "state", "write", "read"),
    ("set_freq", "write", "read", "transceive"),
    ("set_mode", "write", "read"),
    ("write",),
    ("read",),
    ("write",),
    ("set_freq", "set_mode", "set_bitorder", "write", "read", "transceive"),
    ("set_config", "write", "read"),
    ("set_mode", "set_rate", "set_filter", "mode", "status", "write", "read"),
)

#: Payload bytes shown before a payload is cut: a whole CAN FD frame fits.
SHOWN_BYTES = 80


def hex_bytes(data, limit=SHOWN_BYTES):
    """`[11 22 33]`; past `limit` bytes, `[11 22 ... (4096 bytes)]`."""
    data = bytes(data)
    text = data[:limit].hex(" ")
    if len(data) > limit:
        text += " ... (%d bytes)" % len(data)
    return "[%s]" % text


def command_name(periph_id, periph_idx, periph_fn):
    """`CAN[0] write`, `METADATA serial`; numbers where no name is known."""
    if periph_id < len(KINDS):
        names = FUNCTIONS[periph_id]
        fn = names[periph_fn] if periph_fn < len(names) else "fn %d" % periph_fn
        if periph_id == 0 and periph_idx == 0:
            return "METADATA " + fn
        return "%s[%d] %s" % (KINDS[periph_id], periph_idx, fn)
    return "kind %d[%d] fn %d" % (periph_id, periph_idx, periph_fn)


def describe_request(periph_id, periph_idx, periph_fn, payload):
    """The command and its request payload, as a trace line shows them."""
    return "%s %s" % (command_name(periph_id, periph_idx, periph_fn), hex_bytes(payload))


def format_exchange(started, transport, periph_id, periph_idx, periph_fn, request,
                    answer=None, error=None, seconds=None):
    """One trace line. `started` is a time.time() value; `answer` the response
    payload, or `error` the failure's message; `seconds` the time taken."""
    whole = int(started)
    clock = "%s.%06d" % (time.strftime("%H:%M:%S", time.localtime(whole)),
                         min(999999, int((started - whole) * 1e6)))
    result = "error: %s" % error if error is not None else hex_bytes(answer or b"")
    line = "%s %s %s -> %s" % (clock, transport or "?",
                               describe_request(periph_id, periph_idx, periph_fn, request), result)
    if seconds is not None:
        line += " (%.3f ms)" % (seconds * 1e3)
    return line
