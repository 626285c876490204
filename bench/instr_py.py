"""Instruction counts of the Python API: run under callgrind with
--dump-before=getppid, against the benchmark's pty peer.

    python bench/instr_py.py PORT COUNT

Each kind of call runs COUNT times between two os.getppid() markers (the C
library's getppid), so the profile part that ends at the second marker holds
exactly those calls. The kernel's share of the exchange is not counted.
"""
import os
import sys

import vorn

KINDS = [
    ("custom 16 list", "custom", list(range(16))),
    ("echo 16 str", "echo", "0123456789abcdef"),
    ("custom 4096 list", "custom", [i & 0xFF for i in range(4096)]),
    ("custom 4096 bytearray", "custom", bytearray(i & 0xFF for i in range(4096))),
    ("spi_transceive 4096 list", "spi_transceive", [i & 0xFF for i in range(4096)]),
]


def main():
    port, count = sys.argv[1], int(sys.argv[2])
    dev = vorn.UARTInterface.get_device(port, 115200)
    for name, method, data in KINDS:
        call = getattr(dev, method)
        for _ in range(20):
            call(data)
        os.getppid()
        for _ in range(count):
            call(data)
        os.getppid()
        print(name)


if __name__ == "__main__":
    main()
