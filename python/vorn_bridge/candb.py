"""CAN databases (.dbc, .kcd, .sym, .arxml) as the tools use them, read with
cantools: the messages of one or more files, a received frame's signals, a
frame built from signal values, and what is wrong with a file, a frame or a
value in words a person reads.

cantools comes with the ``can`` extra and is imported on first use, so that a
tool that never reads a database does not load it.
"""
from __future__ import annotations

import math
import os
from typing import Any, NamedTuple, Optional

SUFFIXES = (".dbc", ".kcd", ".sym", ".arxml")


class DatabaseError(ValueError):
    """A file that cannot be read as a CAN database, with the file named."""


class SignalError(ValueError):
    """A message or signal value that cannot be encoded, with the signal and
    the values it takes named."""


class Decoded(NamedTuple):
    """A frame of a database's message: its signals' values (a number, or
    the name of a choice) and units, or why they could not be read."""
    message: str
    signals: dict[str, Any]
    units: dict[str, str]
    error: Optional[str] = None

    def text(self) -> str:
        """``EngineData  EngineSpeed=1250.0 rpm  Gear=D``, or the message
        and why its frame did not decode."""
        if self.error is not None:
            return "%s: not decoded: %s" % (self.message, self.error)
        return "  ".join([self.message] + [
            ("%s=%s %s" % (name, _value_text(value), self.units[name])).rstrip()
            for name, value in self.signals.items()])

    def lines(self) -> list[str]:
        """``EngineSpeed = 1250.0 rpm``, a line per signal."""
        return [("%s = %s %s" % (name, _value_text(value), self.units[name])).rstrip()
                for name, value in self.signals.items()]


def _value_text(value: Any) -> str:
    """A value as a person reads it: 12 significant digits, so that the
    float error of a scale (3.3000000000000003 V) does not show."""
    if isinstance(value, float):
        return repr(float("%.12g" % value))
    return str(value)


def _cantools() -> Any:
    try:
        import cantools
    except ImportError:
        raise DatabaseError("reading a CAN database needs cantools: "
                            "pip install 'vorn[can]'") from None
    return cantools


def _load(path: str) -> Any:
    cantools = _cantools()
    if not path.lower().endswith(SUFFIXES):
        raise DatabaseError("%s: not a CAN database file: cantools reads %s files"
                            % (path, ", ".join(SUFFIXES)))
    try:
        return cantools.database.load_file(path)
    except OSError as e:
        raise DatabaseError("%s: %s" % (path, e.strerror or e)) from e
    except (cantools.database.Error, ValueError, KeyError, IndexError) as e:
        # The parser's own error, "Invalid syntax at line 5, column 13: ...",
        # travels as the cause of the format error that wraps it.
        cause = e.__cause__ or e
        raise DatabaseError("%s: not a CAN database: %s" % (path, cause)) from e


def _number(text: str) -> Optional[float]:
    try:
        return int(text.replace("_", ""), 0)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _shown(value: float) -> str:
    return "%.12g" % value


def signal_range(signal: Any) -> tuple[float, float]:
    """The physical values a signal can carry: its bits' range, narrowed
    by the minimum and maximum the database gives."""
    if signal.is_float:
        lo, hi = -math.inf, math.inf
    else:
        lo_raw, hi_raw = raw_bounds(signal)
        ends = sorted((lo_raw * signal.scale + signal.offset, hi_raw * signal.scale + signal.offset))
        lo, hi = ends
    if signal.minimum is not None:
        lo = max(lo, signal.minimum)
    if signal.maximum is not None:
        hi = min(hi, signal.maximum)
    return lo, hi


def raw_bounds(signal: Any) -> tuple[int, int]:
    """The raw values a signal's bits hold."""
    if signal.is_signed:
        return -(1 << (signal.length - 1)), (1 << (signal.length - 1)) - 1
    return 0, (1 << signal.length) - 1


def range_text(signal: Any) -> str:
    """``0..8000 rpm``, or the choices a signal takes."""
    lo, hi = signal_range(signal)
    text = "%s..%s" % (_shown(lo), _shown(hi)) if math.isfinite(lo) else "any number"
    if signal.unit:
        text += " " + signal.unit
    if signal.choices:
        text += " or " + ", ".join(str(c) for c in signal.choices.values())
    return text


class Databases:
    """The messages of one or more database files, by frame identifier and
    by name. The same file given twice counts once; two files that define
    one identifier or one message name are refused."""

    def __init__(self, paths: tuple[str, ...] | list[str] = ()) -> None:
        self.files: list[str] = []
        self._real: set[str] = set()
        self._by_id: dict[tuple[int, bool], tuple[Any, str]] = {}
        self._by_name: dict[str, tuple[Any, str]] = {}
        for path in paths:
            self.add(path)

    def add(self, path: str) -> None:
        """Reads one more file; DatabaseError names it and says what is wrong."""
        real = os.path.realpath(path)
        if real in self._real:
            return
        db = _load(path)
        by_id, by_name = dict(self._by_id), dict(self._by_name)
        for message in db.messages:
            key = (message.frame_id, bool(message.is_extended_frame))
            for table, k, what in ((by_id, key, "identifier 0x%X" % key[0]),
                                   (by_name, message.name, "message " + message.name)):
                if k in table:
                    raise DatabaseError("%s: %s is also in %s" % (path, what, table[k][1]))
                table[k] = (message, path)
        self._by_id, self._by_name = by_id, by_name
        self._real.add(real)
        self.files.append(path)

    @property
    def messages(self) -> list[Any]:
        """Every message (cantools' Message), in the files' order."""
        return [message for message, _ in self._by_id.values()]

    def find(self, frame_id: int, ext: bool) -> Optional[Any]:
        """The message a frame's identifier belongs to, or None."""
        entry = self._by_id.get((frame_id, bool(ext)))
        return entry[0] if entry else None

    def message(self, name: str) -> Any:
        """A message by its name; SignalError lists the names there are."""
        entry = self._by_name.get(name)
        if entry is None:
            names = sorted(self._by_name)
            raise SignalError("no message %s in %s; there are: %s" % (
                name, ", ".join(self.files), ", ".join(names) or "none"))
        return entry[0]

    def decode(self, frame_id: int, ext: bool, data: bytes) -> Optional[Decoded]:
        """A frame's signals, None for an identifier no database has. A frame
        that does not fit its message (length, multiplexer) comes back with
        the reason as its `error`."""
        message = self.find(frame_id, ext)
        if message is None:
            return None
        cantools = _cantools()
        try:
            values = message.decode(bytes(data), decode_choices=True, scaling=True)
        except (cantools.database.DecodeError, ValueError, KeyError, IndexError) as e:
            return Decoded(message.name, {}, {}, str(e) or type(e).__name__)
        signals = {name: getattr(value, "name", value) for name, value in values.items()}
        units = {name: message.get_signal_by_name(name).unit or "" for name in values}
        return Decoded(message.name, signals, units)

    def encode(self, name: str, given: dict[str, Any]) -> tuple[Any, bytes]:
        """(message, data) of message `name` with the signal values `given`
        (numbers, choice names, or either as text); signals not given take
        their initial value, else 0. SignalError names a signal that is
        unknown, out of range, missing or not sent with its multiplexer's
        value, with the values it takes."""
        message = self.message(name)
        known = {s.name: s for s in message.signals}
        unknown = [n for n in given if n not in known]
        if unknown:
            raise SignalError("%s has no signal %s; its signals: %s" % (
                name, ", ".join(unknown), ", ".join(known)))
        values = {n: _checked(known[n], v) for n, v in given.items()}
        needed: list[str] = []
        _needed(message.signal_tree, known, values, needed)
        for signal_name in given:
            if signal_name not in needed:
                raise SignalError("%s is not sent with %s" % (
                    signal_name, _branch_text(known, values, signal_name)))
        for signal_name in needed:
            if signal_name not in values:
                values[signal_name] = _default(known[signal_name])
        cantools = _cantools()
        try:
            data = message.encode({n: values[n] for n in needed}, scaling=True, strict=True)
        except (cantools.database.EncodeError, ValueError, KeyError) as e:
            raise SignalError("%s: %s" % (name, e)) from e
        return message, data


def _checked(signal: Any, value: Any) -> Any:
    """A given value as cantools encodes it, checked against the signal."""
    if isinstance(value, str):
        text = value.strip()
        if signal.choices and text in [str(c) for c in signal.choices.values()]:
            return text
        number = _number(text)
        if number is None:
            raise SignalError("%s=%s: expected %s" % (signal.name, value, range_text(signal)))
        value = number
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise SignalError("%s=%r: expected %s" % (signal.name, value, range_text(signal)))
    lo, hi = signal_range(signal)
    if not lo <= value <= hi:
        raise SignalError("%s=%s is out of range: expected %s" % (
            signal.name, _shown(value), range_text(signal)))
    return value


def _default(signal: Any) -> Any:
    """A signal's initial value, else 0, checked against the signal."""
    initial = signal.initial
    if hasattr(initial, "name"):         # a choice: cantools encodes it by name
        return initial.name
    value = 0 if initial is None else initial
    lo, hi = signal_range(signal)
    if not lo <= value <= hi:
        raise SignalError("%s not given, and its default %s is out of range: give %s=VALUE, "
                          "%s" % (signal.name, _shown(value), signal.name, range_text(signal)))
    return value


def _raw(signal: Any, value: Any) -> int:
    """A multiplexer's raw value, which picks the signals that follow it."""
    if isinstance(value, str):
        return int(signal.conversion.choice_to_number(value))
    return int(round((value - signal.offset) / signal.scale))


def _needed(tree: list[Any], known: dict[str, Any], values: dict[str, Any], out: list[str]) -> None:
    """The signals a frame carries for the multiplexer values given (or
    defaulted), in the order of the message's signal tree."""
    for node in tree:
        if isinstance(node, str):
            out.append(node)
            continue
        for mux, branches in node.items():
            out.append(mux)
            if mux not in values:
                values[mux] = _default(known[mux])
            _needed(branches.get(_raw(known[mux], values[mux]), []), known, values, out)


def _branch_text(known: dict[str, Any], values: dict[str, Any], name: str) -> str:
    """`CellGroup=0`, and the values of CellGroup that do send `name`."""
    mux_name = known[name].multiplexer_signal
    mux = known[mux_name]
    ids = known[name].multiplexer_ids or []
    sends = ", ".join(str(mux.choices[i]) if mux.choices and i in mux.choices else str(i)
                      for i in ids)
    return "%s=%s (it is with %s=%s)" % (mux_name, values.get(mux_name), mux_name, sends)
