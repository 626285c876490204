"""Type-checked by scripts/check_stubs.sh (mypy --strict --warn-unused-ignores).

Never run. Each `type: ignore` marks a call that the stubs must reject: if the
stubs accepted it, the ignore would be unused and mypy would fail.
"""
from __future__ import annotations

import array
import collections
from typing import Sequence, overload

import vorn


class Window(Sequence[int]):
    """A Sequence[int] of the caller's own: the module takes it like a list."""

    def __init__(self, items: list[int]) -> None:
        self.items = items

    @overload
    def __getitem__(self, index: int) -> int: ...
    @overload
    def __getitem__(self, index: slice) -> Window: ...
    def __getitem__(self, index: int | slice) -> int | Window:
        return Window(self.items[index]) if isinstance(index, slice) else self.items[index]

    def __len__(self) -> int:
        return len(self.items)


def use(dev: vorn.Device) -> None:
    count: int = dev.num_inst(vorn.InstID.CAN)
    name: str = dev.serial()
    back: list[int] = dev.custom((1, 2, 3))
    dev.echo("abc")
    dev.echo(b"abc")
    dev.uart_set_config()
    dev.uart_set_config(stop=vorn.UARTStop.B2)
    dev.gpio_set_mode(3, vorn.GPIODir.OPEN_DRAIN, pull=vorn.GPIOPull.UP, init_val=True)
    dev.pwm_write(0, 0.0005, 0.001)
    dev.i2c_write(0x50, bytearray(b"\x01\x02"))
    data: list[int] = dev.i2c_transceive(0x50, [0], read_len=4, idx=1)
    dev.spi_write(range(4))
    dev.spi_write(memoryview(b"\x9f\x00"))
    dev.uart_write(array.array("B", [1, 2]))
    dev.uart_write(collections.deque([1, 2]))
    dev.custom(Window([1, 2, 3]))
    dev.lin_write(vorn.LINMessage(0x10, (1, 2)))
    dev.lin_set_filter(0x21, len=4, type=vorn.LINChecksum.ENHANCED)
    mode: vorn.LINMode = dev.lin_mode()
    state: vorn.CANState = dev.can_state()
    dev.can_write(vorn.CANMessage(0x123, [1, 2, 3], fd=True))
    dev.can_write(vorn.CANMessage(0x7DF, 8))

    frame = dev.can_read()
    if frame is not None:
        ident: int = frame.id
        payload: list[int] = frame.data
        frame.data = bytearray(b"\x01")
    msg = dev.lin_read(id=0x10)
    if msg is not None:
        kind: vorn.LINChecksum = msg.type
    status: vorn.LINStatus = dev.lin_status(idx=1)
    print(count, name, back, data, mode, state, status.success)

    dev.num_inst(arg0=vorn.InstID.CAN)  # type: ignore[call-arg]
    dev.can_set_mode(1)  # type: ignore[arg-type]
    dev.gpio_set_mode()  # type: ignore[call-arg]
    dev.adc_read(arg0=0)  # type: ignore[call-arg]


devices: list[vorn.Device] = vorn.USBInterface.list_devices()
use(vorn.UARTInterface.get_device("/dev/ttyUSB0", 115200))
vorn.UARTInterface.get_device(b"/dev/ttyUSB0", 115200)
print(vorn.CANMode(7).name, vorn.UARTStop.B1_5.value, int(vorn.InstID.LIN))
