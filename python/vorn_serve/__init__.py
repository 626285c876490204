"""vorn-serve: one local bridge served on TCP, so that programs on this or
other machines reach it as `socket://HOST:PORT`, several at once.

Whole request frames go to the bridge, one exchange at a time in the order
they came in, and the bridge's answers go back: the device's own frames are
the wire format. The relay itself is native (`vorn_serve._relay`), so that a
wait for the bridge never holds Python's interpreter lock.

Anyone who can connect drives the bridge: it listens on 127.0.0.1 unless
told otherwise; across untrusted networks use SSH forwarding or the lab
framework's proxy.
"""
