"""The virtual bridge's codes and what they mean: vorn-sim answers with them,
and the tools put them in words when the bridge is the virtual one. A real
bridge's codes are its own and are not interpreted.

Standard library only, and importable by Python 3.11 like vorn_sim.model,
which takes its codes from here.
"""


class Status:
    """Retcodes the device answers with (0 is success)."""
    OK = 0
    BAD_FRAME = -1        # header missing or payload_len not matching the frame
    UNKNOWN_KIND = -2
    UNKNOWN_FN = -3
    BAD_INSTANCE = -4
    BAD_LENGTH = -5       # request payload length wrong for the command
    TOO_LONG = -6         # request payload above req_max
    RESP_TOO_LONG = -7    # the answer would exceed resp_max
    BAD_ARG = -8          # a field value out of range (e.g. an unknown mode)
    NACK = -9             # no I2C target at that address
    BUSY = -10            # no room for the data
    BAD_STATE = -11       # not allowed in the current mode
    DIFFERS = -100        # a replay: the request left the recording


#: When the virtual bridge answers each status: `vorn` says it for a virtual
#: bridge, docs/virtual-device.md lists it.
STATUS_MEANINGS = {
    Status.BAD_FRAME: "the request frame was cut short, or its payload_len did not match "
                      "the bytes that came",
    Status.UNKNOWN_KIND: "no peripheral kind with that periph_id",
    Status.UNKNOWN_FN: "the kind has no command with that periph_fn",
    Status.BAD_INSTANCE: "no instance with that index (`vorn info` shows the counts)",
    Status.BAD_LENGTH: "the request payload has the wrong length for the command",
    Status.TOO_LONG: "the request payload is longer than req_max",
    Status.RESP_TOO_LONG: "the answer would be longer than resp_max (a received CAN frame "
                          "that does not fit stays queued)",
    Status.BAD_ARG: "a value out of range: a mode, speed class, parity or stop bits it does "
                    "not know, a baud rate of 0 or less, data bits outside 5-9, or a CAN "
                    "frame no controller can send (classic over 8 bytes, CAN FD of a length "
                    "other than 0-8, 12, 16, 20, 24, 32, 48, 64, a remote CAN FD frame)",
    Status.NACK: "no I2C target acknowledged that address (the EEPROM is at 0x50)",
    Status.BUSY: "no room: the UART's receive buffer (4096 bytes) would overflow",
    Status.BAD_STATE: "not in this mode: a CAN controller in listen-only mode does not send",
    Status.DIFFERS: "a replay left its recording: vorn-sim's stderr says which request "
                    "differed from which",
}


class LinStatus:
    """Bits of the status word a LIN status answer carries for the last frame
    (0: it went through)."""
    NO_RESPONSE = 0x0001      # nothing in the responder table for that id
    LENGTH_ERROR = 0x0002     # the response's length is not the filter's
    CHECKSUM_ERROR = 0x0004   # the response's checksum model is not the filter's


#: What each bit says of the frame, in the order a line names them.
LIN_STATUS_MEANINGS = (
    (LinStatus.NO_RESPONSE, "no response"),
    (LinStatus.LENGTH_ERROR, "wrong length"),
    (LinStatus.CHECKSUM_ERROR, "checksum error"),
)
