"""vorn-serve: one local bridge served on TCP, so that programs on this or
other machines reach it as `socket://HOST:PORT`, several at once.

Whole request frames go to the bridge, one exchange at a time in the order
they came in, and the bridge's answers go back: the device's own frames are
the wire format. What a CAN controller, a LIN bus or a UART port receives
goes to every client that reads it, each with a bounded queue of its own and
its own CAN filter, as a host's CAN interface serves its sockets. The relay
itself is native (`vorn_serve._relay`), so that a wait for the bridge never
holds Python's interpreter lock. A bridge that is gone for good ends it with
exit status 3.

Anyone who can connect drives the bridge: it listens on 127.0.0.1 unless
told otherwise; across untrusted networks use SSH forwarding or the lab
framework's proxy.
"""
