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
    ``usb:SERIAL``: the one whose serial identification is SERIAL;
  * any of these followed by ``#N`` names controller N (as ``can_index=N``
    does), for tools that pass only a channel: ``/dev/ttyACM0#1``, ``usb#1``.

Every bus on one bridge (both controllers, or one controller opened twice)
shares one connection to it, as the bridge can be opened only once: the
first bus opens it, the last one to shut down closes it. ``bus.device`` is
that connection, for the bridge's other peripherals.
"""
from __future__ import annotations

import contextlib
import copy
import numbers
import os
import re
import threading
import time
import weakref
from collections import deque
from typing import Any, Iterator, Optional, cast

import can
from can import BusABC, CanError, CanInitializationError, CanOperationError, CanProtocol, Message
from can.typechecking import AutoDetectedConfig, CanFilters

import vorn

__all__ = ["VornBus"]

# Receive polling backs off from the first to the last of these (seconds):
# quick enough to catch bursts, cheap enough while the bus is idle.
_POLL_FIRST = 0.0002
_POLL_MAX = 0.005

# Frames a bus keeps that another bus of its controller read for it; a bus
# nobody reads loses the oldest, as a controller's receive FIFO overruns.
_QUEUE_LIMIT = 4096

_ID_MASK_29 = 0x1FFFFFFF
_INT32_MAX = 0x7FFFFFFF
_CONTROLLER_SUFFIX = re.compile(r"^(.*)#(\d+)$")


@contextlib.contextmanager
def _errors(exc_type: type[CanError]) -> Iterator[None]:
    """The device's failures as python-can's, with the device's message and
    the original RuntimeError as the cause."""
    try:
        yield
    except RuntimeError as error:
        raise exc_type(str(error)) from error


def _to_int32(value: int) -> int:
    """The device takes identifiers and masks as signed 32-bit integers."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def _positive(name: str, value: Any) -> int:
    if (not isinstance(value, numbers.Integral) or isinstance(value, bool)
            or not 0 < int(value) <= _INT32_MAX):
        raise CanInitializationError(f"{name} must be a positive integer, not {value!r}")
    return int(value)


def _split_channel(channel: Any, can_index: Optional[int]) -> tuple[str, int]:
    """(bridge name, controller) from a channel that may end in ``#N``."""
    name = "usb" if channel is None else str(channel)
    index = can_index
    match = _CONTROLLER_SUFFIX.match(name)
    if match:
        name, suffix = match.group(1), int(match.group(2))
        if index is not None and index != suffix:
            raise CanInitializationError(
                f"channel {channel!r} names CAN{suffix} but can_index is {index}")
        index = suffix
    if index is None:
        return name, 0
    if isinstance(index, str) and index.isdigit():
        index = int(index)               # as read from a python-can configuration file
    if not isinstance(index, numbers.Integral) or isinstance(index, bool) or not 0 <= index <= 0xFFFF:
        raise CanInitializationError(f"can_index must be 0..65535, not {index!r}")
    return name, int(index)


def _is_usb(name: str) -> bool:
    return name == "usb" or name.startswith("usb:")


def _port_key(name: str) -> str:
    """One name per serial port, however it was spelt."""
    path = name
    if os.name == "posix" and "/" not in name:
        path = "/dev/" + name            # the library opens a bare name in /dev too
    return os.path.realpath(path) if os.path.exists(path) else path


class _Controller:
    """One CAN controller of a bridge and the buses open on it."""

    def __init__(self, settings: tuple[int, int, vorn.CANMode]) -> None:
        self.settings = settings
        # Weak, so that a bus dropped without shutdown() is still collected
        # (python-can's __del__ then shuts it down) and lets the bridge go.
        self.buses: weakref.WeakSet[VornBus] = weakref.WeakSet()


class _Bridge:
    """One open bridge, shared by every bus on it in this process."""

    def __init__(self, key: tuple[str, str], device: vorn.Device, baud: int = 0,
                 position: int = 0) -> None:
        self.key = key
        self.device = device
        self.baud = baud
        self.position = position        # USB: place among the bridges found
        self.controllers: dict[int, _Controller] = {}
        # Held across a read from the device and the hand-out of the frame to
        # every bus of its controller, so each bus sees frames in bus order.
        self.lock = threading.RLock()


_bridges: dict[tuple[str, str], _Bridge] = {}
_bridges_lock = threading.RLock()


def _usb_listing() -> list[tuple[str, Any]]:
    """(serial, Device or open _Bridge) of every USB bridge, in discovery order.

    A bridge this process has open is not listed by list_devices() (its
    interface is claimed); it goes back to the place it was found at.
    """
    listing: list[tuple[str, Any]] = [(dev.serial(), dev) for dev in vorn.USBInterface.list_devices()]
    own = sorted((b for b in _bridges.values() if b.key[0] == "usb"), key=lambda b: b.position)
    for bridge in own:
        listing.insert(min(bridge.position, len(listing)), (bridge.key[1], bridge))
    return listing


def _open_usb(selector: str) -> _Bridge:
    """The bridge of ``usb``, ``usb:N`` or ``usb:SERIAL``, opened if need be.

    The Devices of the other bridges found are dropped before anything is
    raised, so that their interfaces are free again at once.
    """
    if selector and not selector.isdigit() and ("usb", selector) in _bridges:
        return _bridges[("usb", selector)]
    with _errors(CanInitializationError):
        listing = _usb_listing()
    count = len(listing)
    if selector.isdigit() or not selector:
        position = int(selector or 0)
        chosen = listing[position] if position < count else None
    else:
        position = next((n for n, (serial, _) in enumerate(listing) if serial == selector), count)
        chosen = listing[position] if position < count else None
    del listing
    if chosen is None:
        if not count:
            raise CanInitializationError("no vorn bridge found on USB")
        if selector.isdigit():
            raise CanInitializationError(f"USB bridge {selector} requested, {count} found")
        raise CanInitializationError(f"no USB bridge with serial {selector!r}")
    serial, found = chosen
    if isinstance(found, _Bridge):
        return found
    return _Bridge(("usb", serial), found, position=position)


def _open_bridge(name: str, baud: int) -> _Bridge:
    """The bridge behind a channel name: the one already open, or a new one
    (registered by the caller once a bus is attached to it)."""
    if _is_usb(name):
        return _open_usb(name[4:])
    key = ("port", _port_key(name))
    bridge = _bridges.get(key)
    if bridge is None:
        with _errors(CanInitializationError):
            bridge = _Bridge(key, vorn.UARTInterface.get_device(name, baud), baud=baud)
    elif bridge.baud != baud:
        raise CanInitializationError(f"{name} is already open at {bridge.baud} baud, not {baud}")
    return bridge


def _given_bridge(device: vorn.Device) -> _Bridge:
    """The bridge of a Device the caller opened and keeps: the buses on it
    share it, and the last one to shut down leaves it open."""
    key = ("device", str(id(device)))    # stable while registered: the entry holds it
    return _bridges.get(key) or _Bridge(key, device)


class VornBus(BusABC):
    """One CAN controller (``can_index``) of a vorn bridge."""

    def __init__(
        self,
        channel: Any = None,
        can_filters: Optional[CanFilters] = None,
        *,
        baud: int = 115200,
        can_index: Optional[int] = None,
        bitrate: int = 500000,
        data_bitrate: Optional[int] = None,
        fd: bool = False,
        listen_only: bool = False,
        loopback: bool = False,
        receive_own_messages: bool = False,
        device: Optional[vorn.Device] = None,
        **kwargs: Any,
    ) -> None:
        """Opens one controller of a bridge, or joins the buses already open on it.

        :param channel:
            The bridge: a serial port (``/dev/ttyACM0``, ``COM3``), ``usb``
            (the first bridge on USB), ``usb:N`` (the N-th) or ``usb:SERIAL``;
            ``None`` means ``usb``. A ``#N`` suffix selects controller N.
        :param can_filters:
            See :meth:`can.BusABC.set_filters`. A single filter also goes to
            the controller, when no other bus shares it.
        :param baud:
            Baud rate of the serial port (ignored over USB). Every bus on one
            port must give the same.
        :param can_index:
            The controller, 0 for CAN0 (the default, unless the channel
            names one).
        :param bitrate:
            Nominal bit rate in bit/s, a positive integer.
        :param data_bitrate:
            CAN FD data-phase bit rate in bit/s, a positive integer; the
            nominal rate when not given.
        :param fd:
            Open for CAN FD: only then are FD frames sent.
        :param listen_only:
            The controller only listens: no acknowledgements, nothing sent.
        :param loopback:
            The controller returns every frame it sends and receives none
            from the bus.
        :param receive_own_messages:
            Frames this bus sends are also received by it (``is_rx`` False).
            Other buses on the same controller always receive them.
        :param device:
            A `vorn.Device` already open on the bridge, to use instead of
            opening ``channel`` (which then only names the bus); it stays
            open when the bus shuts down.

        The controller is configured (bit rates, mode) by the first bus that
        opens it; a later bus on it must ask for the same bit rates and mode.

        :raise ValueError: if ``listen_only`` and ``loopback`` are both set.
        :raise can.CanInitializationError:
            if a bit rate or ``can_index`` is out of range (nothing is sent);
            if the port cannot be opened, no matching USB bridge is found, the
            port is open at another baud rate, or the controller is open with
            other settings; if the bridge refuses the configuration (the
            device's message, e.g. "bad response -4" for a controller it does
            not have, with the RuntimeError as ``__cause__``). Whatever the
            failure, what this call opened is closed again.
        """
        if listen_only and loopback:
            raise ValueError("listen_only and loopback cannot both be set")
        self._bridge: Optional[_Bridge] = None
        name, self._idx = _split_channel(channel, can_index)
        bitrate = _positive("bitrate", bitrate)
        data_rate = bitrate if data_bitrate is None else _positive("data_bitrate", data_bitrate)
        mode = (vorn.CANMode.LISTENONLY if listen_only else
                vorn.CANMode.LOOPBACK if loopback else vorn.CANMode.NORMAL)
        self._loopback = loopback
        self._receive_own = bool(receive_own_messages)
        self._queue: deque[Message] = deque(maxlen=_QUEUE_LIMIT)
        self.channel_info = f"vorn {name} CAN{self._idx}"
        self._can_protocol = CanProtocol.CAN_FD if fd else CanProtocol.CAN_20
        with _bridges_lock:
            bridge = _given_bridge(device) if device is not None else _open_bridge(name, int(baud))
            self._attach(bridge, (bitrate, data_rate, mode))
        try:
            super().__init__(channel, can_filters=can_filters, **kwargs)
        except CanOperationError as exc:
            self._detach()
            raise CanInitializationError(str(exc)) from exc.__cause__
        except BaseException:
            self._detach()
            raise

    # -- the shared bridge

    def _attach(self, bridge: _Bridge, settings: tuple[int, int, vorn.CANMode]) -> None:
        controller = bridge.controllers.get(self._idx)
        if controller is None or not controller.buses:
            bitrate, data_rate, mode = settings
            try:
                with _errors(CanInitializationError):
                    bridge.device.can_set_rate(bitrate, data_rate, self._idx)
                    bridge.device.can_set_mode(mode, self._idx)
            except BaseException:
                if not bridge.controllers:
                    # Opened for this bus alone; the traceback keeps this frame
                    # (and the bridge) alive, so close the port explicitly.
                    del bridge.device
                raise
            controller = bridge.controllers[self._idx] = _Controller(settings)
        elif controller.settings != settings:
            raise CanInitializationError(
                f"CAN{self._idx} is already open with bit rates {controller.settings[:2]} "
                f"and mode {controller.settings[2].name}")
        with bridge.lock:
            controller.buses.add(self)
        _bridges[bridge.key] = bridge
        self._bridge = bridge

    def _detach(self) -> None:
        with _bridges_lock:
            bridge, self._bridge = self._bridge, None
            if bridge is None:
                return
            with bridge.lock:
                controller = bridge.controllers.get(self._idx)
                if controller is not None:
                    controller.buses.discard(self)
                    if not controller.buses:
                        del bridge.controllers[self._idx]
            if not bridge.controllers:
                del _bridges[bridge.key]
                del bridge.device        # the last reference closes the port

    def _live(self) -> _Bridge:
        if self._bridge is None:
            raise CanOperationError("bus is shut down")
        return self._bridge

    @contextlib.contextmanager
    def _locked(self) -> Iterator[_Bridge]:
        """The bridge, locked, as long as this bus is still on it (another
        thread may shut it down meanwhile)."""
        bridge = self._live()
        with bridge.lock:
            self._live()
            yield bridge

    @property
    def device(self) -> vorn.Device:
        """The bridge's `vorn.Device`, shared by every bus on the bridge: for
        its other peripherals (GPIO, I2C, ...) over the same connection."""
        return self._live().device

    # -- python-can's interface

    def _apply_filters(self, filters: Optional[CanFilters]) -> None:
        # One filter goes to the controller so that it drops unwanted traffic
        # early, unless another bus shares the controller; several cannot, so
        # the controller then passes everything. Either way python-can checks
        # every frame in software as well (_recv_internal reports frames as
        # unfiltered), which also covers the "extended" key.
        with self._locked() as bridge:
            can_id, mask = 0, 0
            if filters and len(filters) == 1 and len(bridge.controllers[self._idx].buses) == 1:
                mask = filters[0]["can_mask"] & _ID_MASK_29
                can_id = filters[0]["can_id"] & mask
            with _errors(CanOperationError):
                bridge.device.can_set_filter(_to_int32(can_id), _to_int32(mask), self._idx)

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Sends one frame.

        :raise can.CanOperationError:
            for an error frame, or an FD frame on a bus not opened with
            ``fd=True`` (nothing is sent); when the bus is shut down; when the
            bridge refuses the frame (the device's message, e.g. "data too
            long", with the RuntimeError as ``__cause__``).
        """
        if msg.is_error_frame:
            raise CanOperationError("error frames cannot be sent")
        if (msg.is_fd or msg.bitrate_switch) and self._can_protocol is not CanProtocol.CAN_FD:
            raise CanOperationError("CAN FD frame on a bus not opened for CAN FD (fd=True)")
        if msg.is_remote_frame:
            frame = vorn.CANMessage(_to_int32(msg.arbitration_id), msg.dlc,
                                    msg.is_fd, msg.bitrate_switch)
        else:
            frame = vorn.CANMessage(_to_int32(msg.arbitration_id), msg.data,
                                    msg.is_fd, msg.bitrate_switch)
        # An extended identifier below 0x800 is still an extended frame.
        frame.ext = msg.is_extended_id
        with self._locked() as bridge:
            with _errors(CanOperationError):
                bridge.device.can_write(frame, self._idx)
            if not self._loopback:       # in loopback the controller hands it back itself
                self._deliver_sent(bridge, msg)

    def _deliver_sent(self, bridge: _Bridge, msg: Message) -> None:
        """A sent frame to the other buses of this controller, and to this one
        if it receives its own messages, as a host's CAN stack does."""
        stamp = time.time()
        for bus in bridge.controllers[self._idx].buses:
            if bus is self and not self._receive_own:
                continue
            copied = copy.deepcopy(msg)
            copied.timestamp = stamp
            copied.channel = bus.channel_info
            copied.is_rx = bus is not self
            bus._queue.append(copied)

    def _recv_internal(self, timeout: Optional[float]) -> tuple[Optional[Message], bool]:
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = _POLL_FIRST
        while True:
            msg = self._poll()
            if msg is not None:
                return msg, False
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return None, False
            time.sleep(pause if deadline is None else min(pause, deadline - now))
            pause = min(pause * 2, _POLL_MAX)

    def _poll(self) -> Optional[Message]:
        """A frame kept for this bus, else one read from the controller (a copy
        of which goes to every other bus on it)."""
        with self._locked() as bridge:
            if self._queue:
                return self._queue.popleft()
            with _errors(CanOperationError):
                frame = bridge.device.can_read(self._idx)
            if frame is None:
                return None
            stamp = time.time()
            for bus in bridge.controllers[self._idx].buses:
                if bus is not self:
                    bus._queue.append(bus._to_message(frame, stamp))
            return self._to_message(frame, stamp)

    def _to_message(self, frame: vorn.CANMessage, stamp: float) -> Message:
        data = frame.data
        return Message(
            timestamp=stamp,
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

    def fileno(self) -> int:
        # Frames are polled over the bridge's request/answer link: there is no
        # descriptor that becomes readable when one arrives.
        raise NotImplementedError("the vorn interface has no file descriptor to wait on")

    def shutdown(self) -> None:
        """Stops this bus's periodic tasks and leaves the bridge; the other
        buses on it carry on, and the last one closes it."""
        super().shutdown()
        self._detach()

    @staticmethod
    def _detect_available_configs() -> list[AutoDetectedConfig]:
        """One configuration per CAN controller of every bridge on USB,
        including those this process has open."""
        configs: list[AutoDetectedConfig] = []
        with _bridges_lock:
            try:
                listing = _usb_listing()
            except RuntimeError:
                return []
            for serial, found in listing:
                device = found.device if isinstance(found, _Bridge) else found
                try:
                    count = device.num_inst(vorn.InstID.CAN)
                except RuntimeError:
                    continue             # a bridge that does not answer cannot be offered
                # python-can's type knows only interface and channel; the
                # rest are keyword arguments of the bus, as with its own interfaces.
                configs += [cast(AutoDetectedConfig, {"interface": "vorn", "channel": f"usb:{serial}",
                                                      "can_index": n})
                            for n in range(count)]
        return configs
