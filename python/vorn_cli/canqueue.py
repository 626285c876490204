"""What `vorn can` and the python-can interface share about CAN frames.

A CAN reader starts with an empty receive queue, as a new SocketCAN socket
does: frames the controller took before (an earlier program's, or traffic
while nobody read) are not this reader's."""

# The data lengths a CAN FD frame can carry (its DLC encodes no others); a
# classic frame carries 0-8.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)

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
