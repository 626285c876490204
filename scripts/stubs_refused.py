"""Type-checked by scripts/check_stubs.sh, which requires mypy to report an
error on every line marked `# refused` and on no other line.

Never run. Each marked call is one the module refuses with TypeError at run
time, so the stubs must make a type checker refuse it too.
"""
from __future__ import annotations

import vorn


def misuse(dev: vorn.Device) -> None:
    dev.custom(b"\x01\x02")  # refused
    dev.i2c_write(0x50, b"\x00\x01")  # refused
    dev.spi_transceive(b"\x9f\x00")  # refused
    dev.uart_write(b"hello")  # refused
    dev.uart_write("hello")  # refused
    dev.spi_write({1, 2})  # refused
    dev.spi_write({0: 1})  # refused
    dev.custom(3)  # refused
    dev.can_write(vorn.CANMessage(0x123, b"\x01"))  # refused
    dev.lin_write(vorn.LINMessage(0x10, b"\x01"))  # refused
    msg = vorn.CANMessage()
    msg.data = b"\x01"  # refused
