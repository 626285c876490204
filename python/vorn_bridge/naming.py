"""How a bridge is named, for every tool that opens one: the `vorn` command,
vorn_can's channels, vorn_sim.connect and anything built on them.

A name is one of

* a serial port: a path (``/dev/ttyACM0``, ``COM3``) or ``socket://HOST:PORT``,
  opened as the module opens ports;
* ``usb``: the only bridge on USB (refused when there are several);
* ``usb:N``: the N-th bridge on USB, counted from 0 in discovery order, as
  ``vorn list`` shows them (N written without leading zeros);
* ``usb:SERIAL``: the bridge whose serial identification is SERIAL;
* ``usb:index=N`` and ``usb:serial=SERIAL``: the same, said explicitly.

``usb:2`` fits both the third bridge and a bridge whose serial is ``2``; when
those are two different bridges the name is refused, with a message naming
both and the explicit forms. A serial shared by two bridges names neither:
they are reached by index. `names` gives, for a listing, the names that open
exactly each bridge; those are the ones to show or to store.

For a tool: `open_bridge(name, baud)` gives (vorn.Device, description);
`parse(name)` checks a name early (BadName, a ValueError, says what is
wrong); `usb_bridges()` lists the bridges on USB with their Devices open,
`select(parse(name), bridges)` picks one, and `names(bridge, bridges)` /
`stable_name(bridge, bridges)` are what to advertise for it.
"""
import dataclasses
import re
from typing import Any, Optional

from . import usbids

USAGE = "usb, usb:N, usb:SERIAL, usb:index=N or usb:serial=SERIAL"
_INDEX = re.compile(r"(0|[1-9][0-9]*)")
_DIGITS = re.compile(r"[0-9]+")


class BadName(ValueError):
    """A name that is not a bridge name, or that fits no bridge or several."""


class NoBridge(BadName):
    """No bridge at all on USB."""


class Ambiguous(BadName):
    """A name that fits several bridges: the message says how to name one."""


@dataclasses.dataclass(frozen=True)
class Name:
    """A parsed name. `kind` is "port" or "usb". For USB, `by` is None (the
    only bridge), "index", "serial" or "either" (``usb:2``: index or serial),
    and `value` what follows."""
    kind: str
    value: str = ""
    by: Optional[str] = None

    @property
    def text(self) -> str:
        """The name written back, in its shortest form that means the same."""
        if self.kind == "port":
            return self.value
        if self.by is None:
            return "usb"
        if self.by == "either" or (self.by == "serial" and not _needs_explicit(self.value)):
            return "usb:" + self.value
        return "usb:%s=%s" % (self.by, self.value)

    def __str__(self) -> str:
        return self.text


def _needs_explicit(serial: str) -> bool:
    return bool(_INDEX.fullmatch(serial)) or serial.startswith(("index=", "serial="))


def parse(name: Any) -> Name:
    """A name as typed by a user (see the module's text); BadName if it is
    none. Anything not starting with ``usb`` is a port, left to the module."""
    if not isinstance(name, str) or not name:
        raise BadName("no bridge named: give a port path or " + USAGE)
    if name == "usb":
        return Name("usb")
    if not name.startswith("usb:"):
        return Name("port", name)
    rest = name[4:]
    if rest.startswith("index="):
        index = rest[6:]
        if not _DIGITS.fullmatch(index):
            raise BadName("%r: an index is a decimal number, as in usb:index=0" % name)
        return Name("usb", str(int(index)), "index")
    if rest.startswith("serial="):
        if not rest[7:]:
            raise BadName("%r: no serial given, as in usb:serial=VORN-0042" % name)
        return Name("usb", rest[7:], "serial")
    if not rest:
        raise BadName("'usb:' names no bridge: write " + USAGE)
    return Name("usb", rest, "either" if _INDEX.fullmatch(rest) else "serial")


@dataclasses.dataclass
class UsbBridge:
    """One bridge on USB. `device` is its open `vorn.Device` (None once let
    go), or whatever the caller passed as already held. `identity` is (bus,
    address, interface), or None where it cannot be told."""
    index: int
    serial: Optional[str]
    identity: Optional[tuple[int, int, int]]
    device: Any
    held: bool = False

    @property
    def where(self) -> str:
        """Bus, address and interface as the module's tracing shows them."""
        if self.identity is None:
            return "usb"
        return "usb %d:%d.%d" % self.identity

    def label(self) -> str:
        """How a message names this bridge among others: index and serial."""
        serial = "serial unreadable" if self.serial is None else "serial %r" % self.serial
        return "usb:index=%d (%s)" % (self.index, serial)


def readable_serial(device: Any) -> Optional[str]:
    """A bridge's serial, or None when it cannot be read as text."""
    try:
        return device.serial()
    except (RuntimeError, UnicodeError):
        return None


def usb_bridges(held: tuple = ()) -> list:
    """Every bridge on USB, in discovery order, each with its Device open.

    `held` are bridges this process keeps open (objects with `identity`,
    `serial` and `position`): discovery cannot claim them again, so they are
    put back where they belong, by identity (by `position` when identities
    cannot be told). The caller lets go of the Devices it does not keep.
    Raises the module's RuntimeError when USB cannot be searched.
    """
    devices, identities, order = usbids.list_with_identities()
    entries = [(identities[n] if identities else None, readable_serial(dev), dev, False)
               for n, dev in enumerate(devices)]
    del devices
    if identities is not None and all(h.identity is not None for h in held):
        # A held bridge no longer on the bus is not offered.
        entries += [(h.identity, h.serial, h, True) for h in held if h.identity in order]
        entries.sort(key=lambda e: order.index(e[0]))
    else:
        for h in sorted(held, key=lambda h: h.position):
            entries.insert(min(h.position, len(entries)), (h.identity, h.serial, h, True))
    return [UsbBridge(n, serial, identity, device, is_held)
            for n, (identity, serial, device, is_held) in enumerate(entries)]


def _found(bridges: list) -> str:
    return "; found: " + ", ".join(b.label() for b in bridges) if bridges else ""


def select(name: Name, bridges: list) -> UsbBridge:
    """The one bridge of `bridges` that a USB name fits; BadName otherwise."""
    count = len(bridges)
    if not count:
        raise NoBridge("no vorn bridge found on USB")
    if name.by is None:
        if count == 1:
            return bridges[0]
        raise Ambiguous("%d bridges on USB (%s): name one as %s" % (
            count, ", ".join(b.label() for b in bridges), USAGE))
    fits = []
    if name.by in ("index", "either") and int(name.value) < count:
        fits.append(bridges[int(name.value)])
    if name.by in ("serial", "either"):
        fits += [b for b in bridges if b.serial == name.value and b not in fits]
    if len(fits) == 1:
        return fits[0]
    if len(fits) > 1:
        fits.sort(key=lambda b: b.index)
        explicit = "usb:index=N" if name.by == "serial" else "usb:index=N or usb:serial=SERIAL"
        raise Ambiguous("%s fits %d bridges: %s; name one as %s" % (
            name, len(fits), ", ".join(b.label() for b in fits), explicit))
    if name.by == "index":
        raise BadName("USB bridge %s requested, %d found" % (name.value, count))
    if name.by == "either":
        raise BadName("USB bridge %s requested, %d found, and none has serial %r%s" % (
            name.value, count, name.value, _found(bridges)))
    raise BadName("no USB bridge with serial %r%s" % (name.value, _found(bridges)))


def _fits(text: str, bridge: UsbBridge, bridges: list) -> bool:
    try:
        return select(parse(text), bridges) is bridge
    except BadName:
        return False


def _nameable(serial: Optional[str]) -> bool:
    # '#' starts a controller number in a vorn_can channel; blanks and control
    # characters do not survive a shell or a configuration file.
    return bool(serial) and serial.isprintable() and not any(c.isspace() or c == "#" for c in serial)


def names(bridge: UsbBridge, bridges: list) -> list[str]:
    """The names that open exactly `bridge` among `bridges`: by index first
    (``usb:N``, or ``usb:index=N`` where a serial also fits N), then by serial
    when the serial is its own (``usb:SERIAL``, or ``usb:serial=SERIAL`` when
    it reads as an index: ``usb:3`` would open whichever bridge is third once
    the bridge with serial 3 is gone)."""
    found = []
    for candidates in ((["usb:%d" % bridge.index, "usb:index=%d" % bridge.index]),
                       ([Name("usb", bridge.serial, "serial").text] if _nameable(bridge.serial) else [])):
        found += [text for text in candidates if text not in found and _fits(text, bridge, bridges)][:1]
    return found


def stable_name(bridge: UsbBridge, bridges: list) -> str:
    """The name to store for a bridge: by serial when no other bridge has
    it, never by discovery order then, as an index changes when bridges come
    and go."""
    exact = names(bridge, bridges)
    return exact[-1]


def open_bridge(name: Any, baud: int = 115200) -> tuple:
    """(vorn.Device, description) for a name (a string or a parsed Name).

    A port is opened at `baud` (ignored for USB). For USB, every other bridge
    that discovery claimed is let go before this returns or raises. The
    description says which bridge it is (``usb:1 serial 'X' (usb 1:3.0)``).
    Raises BadName, or the module's RuntimeError unchanged.
    """
    import vorn

    parsed = name if isinstance(name, Name) else parse(name)
    if parsed.kind == "port":
        return vorn.UARTInterface.get_device(parsed.value, baud), parsed.value
    bridges = usb_bridges()
    try:
        chosen = select(parsed, bridges)
        device = chosen.device
        description = "usb:%d serial %r (%s)" % (chosen.index, chosen.serial, chosen.where)
    finally:
        # The Devices not chosen go now: their interfaces are free again at once.
        for b in bridges:
            b.device = None
        del bridges
    return device, description
