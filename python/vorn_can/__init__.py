"""The CAN controllers of a vorn bridge as a python-can interface.

Installed with ``pip install '.[can]'``; python-can finds it through its
``can.interface`` entry point, so ``can.Bus(interface="vorn", channel=...)``
and python-can's tools (``can.logger``, ``can.player``, ``can.viewer``) work
with a bridge::

    import can
    with can.Bus(interface="vorn", channel="/dev/ttyACM0", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=[1, 2, 3]))

Channels are bridge names, as the ``vorn`` command takes them (module
vorn_bridge.naming):
  * a serial port path (``/dev/ttyACM0``, ``COM3``): opened at ``baud``;
  * ``socket://HOST:PORT``: a bridge served by vorn-serve, here or on another
    machine; other programs may use the same bridge meanwhile;
  * ``usb``: the only bridge on USB; ``usb:N``: the N-th one;
    ``usb:SERIAL``: the one whose serial identification is SERIAL;
    ``usb:index=N`` and ``usb:serial=SERIAL`` say which is meant where a
    serial of digits could be read either way (``usb:2`` fitting two
    bridges is refused);
  * any of these followed by ``#N`` names controller N (as ``can_index=N``
    does), for tools that pass only a channel: ``/dev/ttyACM0#1``, ``usb#1``.

Every bus on one bridge (both controllers, or one controller opened twice)
shares one connection to it, as the bridge can be opened only once: the
first bus opens it, the last one to shut down closes it. A bridge is known
by where it is (its port, or its USB bus, address and interface), never by
its serial, which two bridges may share. ``bus.device`` is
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
from can import (BusABC, BusState, CanError, CanInitializationError, CanOperationError, CanProtocol,
                 Message)
from can.typechecking import AutoDetectedConfig, CanFilters

import vorn
from vorn_bridge import naming
from vorn_bridge.canframes import FD_LENGTHS, drain, error_state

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
    """One open bridge, shared by every bus on it in this process.

    Its key is where it is: ("port", path), or ("usb", bus, address,
    interface); two bridges may well share a serial. Where a USB bridge's
    place cannot be told, the object itself is its key.
    """

    def __init__(self, device: vorn.Device, *, port: Optional[str] = None, baud: int = 0,
                 usb: Optional[naming.UsbBridge] = None, key: Optional[tuple[Any, ...]] = None) -> None:
        self.device = device
        self.baud = baud
        self.serial = usb.serial if usb is not None else None
        self.identity = usb.identity if usb is not None else None
        self.position = usb.index if usb is not None else 0   # place among the USB bridges found
        if key is not None:
            self.key: tuple[Any, ...] = key
        elif usb is None:
            self.key = ("port", port)
        elif self.identity is not None:
            self.key = ("usb", *self.identity)
        else:
            self.key = ("usb", "unplaced", id(self))
        self.controllers: dict[int, _Controller] = {}
        # Held across a read from the device and the hand-out of the frame to
        # every bus of its controller, so each bus sees frames in bus order.
        self.lock = threading.RLock()


_bridges: dict[tuple[Any, ...], _Bridge] = {}
_bridges_lock = threading.RLock()


def _usb_listing() -> list[naming.UsbBridge]:
    """Every USB bridge, including those this process has open (which
    discovery cannot claim again) at their own place."""
    with _errors(CanInitializationError):
        return naming.usb_bridges(tuple(b for b in _bridges.values() if b.key[0] == "usb"))


def _open_usb(name: naming.Name) -> _Bridge:
    """The bridge a USB name fits, opened if need be.

    The Devices of the other bridges found are dropped before anything is
    raised, so that their interfaces are free again at once.
    """
    listing = _usb_listing()
    refused = None
    try:
        chosen = naming.select(name, listing)
    except naming.BadName as exc:
        refused = str(exc)
    finally:
        for bridge in listing:
            if refused is not None or bridge is not chosen:
                bridge.device = None
        del listing
    if refused is not None:
        raise CanInitializationError(refused)
    if chosen.held:
        return cast(_Bridge, chosen.device)
    return _Bridge(chosen.device, usb=chosen)


def _open_bridge(text: str, baud: int) -> _Bridge:
    """The bridge behind a channel name: the one already open, or a new one
    (registered by the caller once a bus is attached to it)."""
    try:
        name = naming.parse(text)
    except naming.BadName as exc:
        raise CanInitializationError(str(exc)) from None
    if name.kind == "usb":
        return _open_usb(name)
    key = ("port", _port_key(name.value))
    bridge = _bridges.get(key)
    if bridge is None:
        with _errors(CanInitializationError):
            bridge = _Bridge(vorn.UARTInterface.get_device(name.value, baud), port=key[1], baud=baud)
    elif bridge.baud != baud:
        raise CanInitializationError(f"{text} is already open at {bridge.baud} baud, not {baud}")
    return bridge


def _check_frame(msg: Message) -> None:
    """What python-can's Message(check=True) refuses, for a message built
    without the check: the library passes any length up to 64 to the bridge."""
    length = msg.dlc if msg.is_remote_frame else len(msg.data)
    if msg.is_remote_frame and msg.is_fd:
        raise CanOperationError("CAN FD has no remote frames")
    if msg.bitrate_switch and not msg.is_fd:
        raise CanOperationError("bitrate_switch is for CAN FD frames only")
    if not msg.is_fd and length > 8:
        raise CanOperationError(f"a classic CAN frame carries 0-8 bytes, not {length}")
    if msg.is_fd and length not in FD_LENGTHS:
        raise CanOperationError(f"a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 "
                                f"bytes, not {length}")


def _given_bridge(device: vorn.Device) -> _Bridge:
    """The bridge of a Device the caller opened and keeps: the buses on it
    share it, and the last one to shut down leaves it open."""
    key = ("device", str(id(device)))    # stable while registered: the entry holds it
    return _bridges.get(key) or _Bridge(device, key=key)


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
        receive_queued: bool = False,
        device: Optional[vorn.Device] = None,
        **kwargs: Any,
    ) -> None:
        """Opens one controller of a bridge, or joins the buses already open on it.

        :param channel:
            The bridge: a serial port (``/dev/ttyACM0``, ``COM3``), a served
            bridge (``socket://HOST:PORT``), ``usb`` (the only bridge on USB),
            ``usb:N`` (the N-th), ``usb:SERIAL``, ``usb:index=N`` or
            ``usb:serial=SERIAL``; ``None`` means ``usb``. A ``#N`` suffix
            selects controller N.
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
        :param receive_queued:
            Also receive the frames the controller held before the bus
            opened. By default the first bus on a controller starts with an
            empty receive queue, as a new SocketCAN socket does: it drops
            what the controller holds (at most
            ``vorn_bridge.canframes.DRAIN_LIMIT`` frames, 256: four times the
            virtual bridge's receive FIFO). A later bus on the same controller starts empty
            either way.
        :param device:
            A `vorn.Device` already open on the bridge, to use instead of
            opening ``channel`` (which then only names the bus); it stays
            open when the bus shuts down.

        The controller is configured (bit rates, mode) by the first bus that
        opens it; a later bus on it must ask for the same bit rates and mode.

        :raise ValueError: if ``listen_only`` and ``loopback`` are both set.
        :raise can.CanInitializationError:
            if a bit rate or ``can_index`` is out of range (nothing is sent);
            if the port cannot be opened, no USB bridge or several fit the
            channel, the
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
        self._receive_queued = bool(receive_queued)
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
                    if not self._receive_queued:
                        drain(bridge.device, self._idx)
            except BaseException:
                if not bridge.controllers:
                    # Opened for this bus alone; the traceback keeps this frame
                    # (and the bridge) alive, so close the port explicitly.
                    bridge.device = None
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
            try:
                with bridge.lock:
                    controller = bridge.controllers.get(self._idx)
                    if controller is not None:
                        controller.buses.discard(self)
                        if not controller.buses:
                            del bridge.controllers[self._idx]
            finally:
                if not bridge.controllers:
                    if _bridges.get(bridge.key) is bridge:
                        del _bridges[bridge.key]
                    # The last reference closes the port or releases the interface.
                    bridge.device = None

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
            for an error frame, an FD frame on a bus not opened with
            ``fd=True``, or a frame python-can's own message checks refuse (a
            classic frame of more than 8 bytes, an FD frame of a length other
            than 0-8, 12, 16, 20, 24, 32, 48 or 64, a remote FD frame): nothing
            is sent; when the bus is shut down; when the bridge refuses the
            frame (the device's message, e.g. "bad response -8", with the
            RuntimeError as ``__cause__``).
        """
        if msg.is_error_frame:
            raise CanOperationError("error frames cannot be sent")
        if (msg.is_fd or msg.bitrate_switch) and self._can_protocol is not CanProtocol.CAN_FD:
            raise CanOperationError("CAN FD frame on a bus not opened for CAN FD (fd=True)")
        _check_frame(msg)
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

    _STATES = {"active": BusState.ACTIVE, "passive": BusState.PASSIVE, "bus off": BusState.ERROR}

    @property
    def state(self) -> BusState:
        """The controller's error state, asked of the bridge each time:
        ``BusState.ACTIVE`` (error active), ``BusState.PASSIVE`` (error
        passive: an error count at 128 or more) or ``BusState.ERROR`` (bus
        off), python-can's names for the three.

        :raise can.CanOperationError: when the bus is shut down or the bridge
            does not answer (the device's message, with the RuntimeError as
            ``__cause__``).
        """
        with self._locked() as bridge:
            with _errors(CanOperationError):
                reported = bridge.device.can_state(self._idx)
        return self._STATES[error_state(reported)]

    @state.setter
    def state(self, new_state: BusState) -> None:
        BusABC.state.fset(self, new_state)     # python-can's: not supported

    def fileno(self) -> int:
        """Raises NotImplementedError: frames are polled over the bridge's
        request/answer link, so no descriptor becomes readable when one arrives."""
        raise NotImplementedError("the vorn interface has no file descriptor to wait on")

    def shutdown(self) -> None:
        """Stops this bus's periodic tasks and leaves the bridge; the other
        buses on it carry on, and the last one closes it."""
        try:
            super().shutdown()
        finally:
            self._detach()

    @staticmethod
    def _detect_available_configs() -> list[AutoDetectedConfig]:
        """One configuration per CAN controller of every bridge on USB,
        including those this process has open."""
        configs: list[AutoDetectedConfig] = []
        with _bridges_lock:
            try:
                listing = _usb_listing()
            except CanInitializationError:
                return []
            try:
                for bridge in listing:
                    device = bridge.device.device if bridge.held else bridge.device
                    try:
                        count = device.num_inst(vorn.InstID.CAN)
                    except RuntimeError:
                        continue         # a bridge that does not answer cannot be offered
                    # By serial where that names it alone, as an index changes
                    # when bridges come and go. python-can's type knows only
                    # interface and channel; the rest are keyword arguments of
                    # the bus, as with its own interfaces.
                    channel = naming.stable_name(bridge, listing)
                    configs += [cast(AutoDetectedConfig, {"interface": "vorn", "channel": channel,
                                                          "can_index": n})
                                for n in range(count)]
            finally:
                for bridge in listing:
                    bridge.device = None
        return configs
