"""The CAN controllers of a vorn bridge as a python-can interface.

Installed with ``pip install .[can]``; python-can finds it through its
``can.interface`` entry point, so ``can.Bus(interface="vorn", channel=...)``
and python-can's tools (``can.logger``, ``can.player``, ``can.viewer``) work
with a bridge::

    import can
    with can.Bus(interface="vorn", channel="/dev/ttyACM0", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=[1, 2, 3]))

Channels:
  * a serial port path (``/dev/ttyACM0``, ``COM3``): opened at ``baud``;
  * ``usb``: the first bridge found on USB; ``usb:N``: the N-th one;
    ``usb:SERIAL``: the one whose serial identification is SERIAL.
"""
from __future__ import annotations

import time
from typing import Any, Optional

import can
from can import BusABC, CanInitializationError, CanOperationError, CanProtocol, Message
from can.typechecking import CanFilters

import vorn

__all__ = ["VornBus"]

# Receive polling backs off from the first to the last of these (seconds):
# quick enough to catch bursts, cheap enough while the bus is idle.
_POLL_FIRST = 0.0002
_POLL_MAX = 0.005

_ID_MASK_29 = 0x1FFFFFFF


def _open(channel: Any, baud: int) -> vorn.Device:
    name = "usb" if channel is None else str(channel)
    if name != "usb" and not name.startswith("usb:"):
        return vorn.UARTInterface.get_device(name, baud)
    devices = vorn.USBInterface.list_devices()
    if not devices:
        raise CanInitializationError("no vorn bridge found on USB")
    selector = name[4:]
    if not selector:
        return devices[0]
    if selector.isdigit():
        index = int(selector)
        if index >= len(devices):
            raise CanInitializationError(
                f"USB bridge {index} requested, {len(devices)} found")
        return devices[index]
    for dev in devices:
        if dev.serial() == selector:
            return dev
    raise CanInitializationError(f"no USB bridge with serial {selector!r}")


def _to_int32(value: int) -> int:
    """The device takes identifiers and masks as signed 32-bit integers."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


class VornBus(BusABC):
    """One CAN controller (``can_index``) of a vorn bridge."""

    def __init__(
        self,
        channel: Any = None,
        can_filters: Optional[CanFilters] = None,
        *,
        baud: int = 115200,
        can_index: int = 0,
        bitrate: int = 500000,
        data_bitrate: Optional[int] = None,
        fd: bool = False,
        listen_only: bool = False,
        loopback: bool = False,
        **kwargs: Any,
    ) -> None:
        if listen_only and loopback:
            raise ValueError("listen_only and loopback cannot both be set")
        self._idx = int(can_index)
        try:
            self._dev: Optional[vorn.Device] = _open(channel, int(baud))
            dev = self._dev
            dev.can_set_rate(int(bitrate), int(data_bitrate or bitrate), self._idx)
            mode = (vorn.CANMode.LISTENONLY if listen_only else
                    vorn.CANMode.LOOPBACK if loopback else vorn.CANMode.NORMAL)
            dev.can_set_mode(mode, self._idx)
        except RuntimeError as exc:
            raise CanInitializationError(str(exc)) from exc
        self.channel_info = f"vorn {channel or 'usb'} CAN{self._idx}"
        self._can_protocol = CanProtocol.CAN_FD if fd else CanProtocol.CAN_20
        super().__init__(channel, can_filters=can_filters, **kwargs)

    def _device(self) -> vorn.Device:
        if self._dev is None:
            raise CanOperationError("bus is shut down")
        return self._dev

    def _apply_filters(self, filters: Optional[CanFilters]) -> None:
        # One filter goes to the controller so that it drops unwanted traffic
        # early; several cannot, so the controller then passes everything.
        # Either way python-can checks every frame in software as well
        # (_recv_internal reports frames as unfiltered), which also covers the
        # "extended" key the controller knows nothing of.
        can_id, mask = 0, 0
        if filters and len(filters) == 1:
            mask = filters[0]["can_mask"] & _ID_MASK_29
            can_id = filters[0]["can_id"] & mask
        try:
            self._device().can_set_filter(_to_int32(can_id), _to_int32(mask), self._idx)
        except RuntimeError as exc:
            raise CanOperationError(str(exc)) from exc

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        if msg.is_remote_frame:
            frame = vorn.CANMessage(_to_int32(msg.arbitration_id), msg.dlc,
                                    msg.is_fd, msg.bitrate_switch)
        else:
            frame = vorn.CANMessage(_to_int32(msg.arbitration_id), msg.data,
                                    msg.is_fd, msg.bitrate_switch)
        # An extended identifier below 0x800 is still an extended frame.
        frame.ext = msg.is_extended_id
        try:
            self._device().can_write(frame, self._idx)
        except RuntimeError as exc:
            raise CanOperationError(str(exc)) from exc

    def _recv_internal(self, timeout: Optional[float]) -> tuple[Optional[Message], bool]:
        dev = self._device()
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = _POLL_FIRST
        while True:
            try:
                frame = dev.can_read(self._idx)
            except RuntimeError as exc:
                raise CanOperationError(str(exc)) from exc
            if frame is not None:
                return self._to_message(frame), False
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return None, False
            time.sleep(pause if deadline is None else min(pause, deadline - now))
            pause = min(pause * 2, _POLL_MAX)

    def _to_message(self, frame: vorn.CANMessage) -> Message:
        data = frame.data
        return Message(
            timestamp=time.time(),
            arbitration_id=frame.id & 0xFFFFFFFF,
            is_extended_id=frame.ext,
            is_remote_frame=frame.rtr,
            is_fd=frame.fd,
            bitrate_switch=frame.brs,
            dlc=len(data),
            data=None if frame.rtr else bytes(data),
            channel=self.channel_info,
            is_rx=True,
        )

    def shutdown(self) -> None:
        super().shutdown()
        # Dropping the last Device closes its transport.
        self._dev = None

    @staticmethod
    def _detect_available_configs() -> list[can.typechecking.AutoDetectedConfig]:
        try:
            devices = vorn.USBInterface.list_devices()
            return [{"interface": "vorn", "channel": f"usb:{dev.serial()}"} for dev in devices]
        except RuntimeError:
            return []
