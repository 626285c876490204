"""What every tool shares about CAN frames: the lengths a frame can carry,
what is wrong with one that no controller sends, and the drain of a
controller's receive queue.

A CAN reader starts with an empty receive queue, as a new SocketCAN socket
does: frames the controller took before (an earlier program's, or traffic
while nobody read) are not this reader's."""

# The data lengths a CAN FD frame can carry (its DLC encodes no others); a
# classic frame carries 0-8.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)

CLASSIC_MAX = 8

# How the command line and the page name a frame's settings, for `problem`.
COMMAND_WORDS = {"fd": "--fd", "brs": "--brs", "make_fd": "add --fd"}
PAGE_WORDS = {"fd": "FD", "brs": "BRS", "make_fd": "tick FD"}


def problem(length, fd=False, brs=False, remote=False, words=COMMAND_WORDS):
    """Why no controller sends this frame (a data frame of `length` bytes,
    or a remote one), in the caller's `words`; None when it is fine."""
    if remote:
        if fd or length:
            return "a remote frame carries no data and is not CAN FD"
        return None
    if fd and length not in FD_LENGTHS:
        return "CAN FD frames carry 0-8, 12, 16, 20, 24, 32, 48 or 64 bytes, not %d" % length
    if not fd and length > CLASSIC_MAX:
        return "a classic CAN frame carries at most 8 bytes: %s" % words["make_fd"]
    if brs and not fd:
        return "%s needs %s" % (words["brs"], words["fd"])
    return None


def id_text(ident, ext):
    """An identifier as candump writes it: 3 hex digits, 8 for an extended one."""
    return ("%08X" if ext else "%03X") % ident


# At most this many frames are dropped: four times the virtual bridge's
# receive FIFO (64), so that a bus busy enough to refill the FIFO as fast as
# it is read cannot keep the drain going.
DRAIN_LIMIT = 256


def drain(dev, idx, stop=lambda: False):
    """Reads and drops what controller `idx` holds until it has nothing,
    DRAIN_LIMIT frames were read or stop() says so. Returns the count."""
    for count in range(DRAIN_LIMIT):
        if stop() or dev.can_read(idx) is None:
            return count
    return DRAIN_LIMIT


# A controller goes error passive when either error count reaches 128 and bus
# off when its transmit count passes 255. The counts come as one byte each,
# so bus off is told by the state byte, named here as the virtual bridge
# reports it.
PASSIVE_COUNT, BUS_OFF_COUNT = 128, 256
STATE_NAMES = {0: "error active", 1: "error warning", 2: "error passive", 3: "bus off"}
STATE_PASSIVE, STATE_BUS_OFF = 2, 3


def error_state(state):
    """"active", "passive" or "bus off" for a `vorn.CANState`."""
    if state.state == STATE_BUS_OFF or state.tx_err >= BUS_OFF_COUNT:
        return "bus off"
    if state.state == STATE_PASSIVE or max(state.tx_err, state.rx_err) >= PASSIVE_COUNT:
        return "passive"
    return "active"


# A frame's bits on the wire, stuff bits counted as the worst case (one after
# every 4 bits of the stuffed span after the first, the usual bus load and
# response time estimate: Tindell and Davis's g + 8n + 13 + (g + 8n - 1)//4).
# Classic: SOF, id 11 (+ SRR, IDE, id 18), RTR, IDE/r1, r0, DLC 4, data, CRC 15
# are stuffed (34 or 54 bits without data); CRC delimiter, ACK, ACK delimiter,
# EOF 7 and intermission 3 are not (13).
# CAN FD: SOF, id 11, RRS, IDE, FDF, res, BRS (17; 36 with SRR, IDE, id 18)
# at the nominal rate, then ESI, DLC 4, data (stuffed, with the 17 or 36 above),
# stuff count 4 and CRC 17/21 with a fixed stuff bit per 4 bits, CRC delimiter
# at the data rate when BRS is set; ACK, its delimiter, EOF 7 and intermission
# 3 at the nominal rate again (12).
CLASSIC_FIXED, FD_TAIL = 13, 12


def _stuff(bits):
    return (bits - 1) // 4 if bits > 0 else 0


def frame_bits(ext, fd, brs, rtr, length):
    """(nominal_bits, data_bits): the bits a frame occupies on the bus, stuff
    bits as the worst case, interframe space included. data_bits is the part
    sent at the data bit rate: 0 unless a CAN FD frame switches its rate."""
    n = 0 if rtr else length
    if not fd:
        stuffed = (54 if ext else 34) + 8 * n
        return stuffed + CLASSIC_FIXED + _stuff(stuffed), 0
    arbitration = 36 if ext else 17
    stuffed = arbitration + 5 + 8 * n
    crc = 17 if n <= 16 else 21
    head = arbitration + _stuff(arbitration) + FD_TAIL
    fast = 5 + 8 * n + _stuff(stuffed) - _stuff(arbitration) + 4 + crc + (4 + crc + 3) // 4 + 1
    return (head, fast) if brs else (head + fast, 0)


def bus_time(bits, bitrate, data_bitrate):
    """Seconds on the bus of a frame_bits() pair at these bit rates."""
    return bits[0] / bitrate + bits[1] / data_bitrate
