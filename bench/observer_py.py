"""One contender of the exchange observer's row: COUNT custom(16 bytes)
exchanges over PORT, after a warm-up.

    python bench/observer_py.py PORT COUNT

Prints the seconds the COUNT exchanges took, then the path of the `vorn`
module that ran them (the row checks it ran the build it meant).
VORN_TRACE and VORN_RECORD act as in any program.
"""
import sys
import time

import vorn


def main():
    port, count = sys.argv[1], int(sys.argv[2])
    dev = vorn.UARTInterface.get_device(port, 115200)
    data = list(range(16))
    for _ in range(50):
        dev.custom(data)
    t0 = time.perf_counter()
    for _ in range(count):
        dev.custom(data)
    print(time.perf_counter() - t0)
    print(vorn.__file__)


if __name__ == "__main__":
    main()
