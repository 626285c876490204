#!/usr/bin/env python3
"""A tour of every peripheral kind of a vorn bridge.

With no arguments it starts the virtual device (`vorn-sim`) and talks to it
over its pseudo-terminal. `--port PATH [--baud N]` uses a bridge on a serial
port instead, and `--usb` the bridge on USB (`--usb N` or `--usb SERIAL` when
there are several), so this is also the first thing to run on real hardware.
"""
from __future__ import annotations

import argparse
import contextlib
import sys
from pathlib import Path
from typing import Callable

import vorn
from vorn_sim import connect


def source(value: object) -> str:
    """Python source for an argument, as the demo passes it: byte data as the
    list of ints it is, enumerations and records by their constructors."""
    if isinstance(value, list) and value and all(isinstance(b, int) and 0 <= b <= 0xFF for b in value):
        if len(value) > 4 and len(set(value)) == 1:
            return f"[{value[0]:#04x}] * {len(value)}"
        if all(0x20 <= b < 0x7F for b in value):
            return f"list({bytes(value)!r})"
        return "[" + ", ".join(f"{b:#04x}" for b in value) + "]"
    if isinstance(value, vorn.CANMessage):
        args = [hex(value.id), str(len(value.data)) if value.rtr else source(value.data)]
        args += [f"{flag}=True" for flag in ("fd", "brs") if getattr(value, flag)]
        return f"CANMessage({', '.join(args)})"
    if isinstance(value, vorn.LINMessage):
        args = [hex(value.id), source(value.data)]
        if value.type != vorn.LINChecksum.ENHANCED:
            args.append(f"type={value.type}")
        return f"LINMessage({', '.join(args)})"
    if hasattr(type(value), "__members__"):
        return str(value)  # an enumeration member: CANMode.LOOPBACK
    return repr(value)


def result_text(result: object) -> str:
    if isinstance(result, vorn.CANState):
        return f"state={result.state} tx_err={result.tx_err} rx_err={result.rx_err}"
    if isinstance(result, list) or hasattr(type(result), "__members__"):
        return source(result)
    return repr(result)


def call_text(name: str, *args: object) -> str:
    return f"{name}({', '.join(map(source, args))})"


def call(dev: vorn.Device, name: str, *args: object, show_none: bool = False) -> object:
    """Makes one call and prints it as made, with what came back."""
    result = getattr(dev, name)(*args)
    text = "" if result is None and not show_none else f" -> {result_text(result)}"
    print(f"  {call_text(name, *args)}{text}")
    return result


def section(title: str) -> None:
    print(f"\n{title}")


def metadata(dev: vorn.Device) -> None:
    section("Metadata")
    call(dev, "serial")
    call(dev, "req_max_size")
    call(dev, "resp_max_size")
    for name, kind in vorn.InstID.__members__.items():
        if name != "METADATA":
            call(dev, "num_inst", kind)
    call(dev, "echo", "hello bridge")


# The example database's EngineData: 1250 rpm, 20 degC, gear D.
BENCH_DBC = Path(__file__).resolve().parent.parent / "examples" / "bench.dbc"
ENGINE_DATA = [0x88, 0x13, 0x3C, 0x03, 0, 0, 0, 0]


def can(dev: vorn.Device) -> None:
    section("CAN (instance 0, loopback)")
    call(dev, "can_set_rate", 500_000, 2_000_000)
    call(dev, "can_set_mode", vorn.CANMode.LOOPBACK)
    for msg in (vorn.CANMessage(0x123, [0x11, 0x22, 0x33]),
                vorn.CANMessage(0x18DAF110, list(range(12)), fd=True, brs=True),
                vorn.CANMessage(0x7DF, 8),
                vorn.CANMessage(0x100, ENGINE_DATA)):
        call(dev, "can_write", msg)
    received = []
    while (msg := call(dev, "can_read", show_none=True)) is not None:
        received.append(msg)
    call(dev, "can_state")
    decode_engine_data(received)


def decode_engine_data(received: list) -> None:
    """Frame 0x100 as signals, by the example database (needs cantools)."""
    from vorn_bridge import candb

    try:
        db = candb.Databases([str(BENCH_DBC)])
    except candb.DatabaseError as exc:
        print(f"with examples/bench.dbc, frame 0x100 as signals: {exc}")
        return
    for msg in received:
        decoded = db.decode(msg.id, msg.ext, bytes(msg.data))
        if decoded is not None:
            print(f"frame 0x{msg.id:x} by examples/bench.dbc: {decoded.text()}")


def lin(dev: vorn.Device) -> None:
    section("LIN (instance 0)")
    call(dev, "lin_set_rate", 19200)
    call(dev, "lin_set_mode", vorn.LINMode.RESPONDER)
    call(dev, "lin_write", vorn.LINMessage(0x10, [0x12, 0x34]))
    call(dev, "lin_set_mode", vorn.LINMode.COMMANDER)
    call(dev, "lin_mode")
    call(dev, "lin_read", 0x10)
    call(dev, "lin_status")


def i2c(dev: vorn.Device) -> None:
    section("I2C (EEPROM at 0x50)")
    call(dev, "i2c_set_freq", vorn.I2CFreq.FAST)
    call(dev, "i2c_write", 0x50, [0x10, 0xDE, 0xAD, 0xBE, 0xEF])
    call(dev, "i2c_transceive", 0x50, [0x10], 4)


def spi(dev: vorn.Device) -> None:
    section("SPI (instance 0)")
    call(dev, "spi_set_freq", 1_000_000)
    call(dev, "spi_set_mode", 0)
    call(dev, "spi_set_bitorder", True)
    call(dev, "spi_transceive", [1, 2, 3, 4])


def gpio_pwm_adc_dac(dev: vorn.Device) -> None:
    section("GPIO, PWM, ADC, DAC")
    call(dev, "gpio_set_mode", 0, vorn.GPIODir.OUTPUT)
    call(dev, "gpio_write", 0, True)
    call(dev, "gpio_read", 0)
    call(dev, "gpio_set_mode", 1, vorn.GPIODir.INPUT, vorn.GPIOPull.UP)
    call(dev, "gpio_read", 1)
    call(dev, "pwm_write", 0, 0.0005, 0.001)
    call(dev, "dac_write", 0, 1234)
    call(dev, "adc_read", 0)


def uart(dev: vorn.Device) -> None:
    section("UART bridge (instance 0)")
    call(dev, "uart_set_config", 115200)
    call(dev, "uart_write", list(b"ping"))
    call(dev, "uart_read", 16)


def deliberate_error(dev: vorn.Device) -> None:
    section("A deliberate error")
    msg = vorn.CANMessage(0x1, [0] * 65)
    try:
        call(dev, "can_write", msg)
    except RuntimeError as exc:
        print(f"  {call_text('can_write', msg)} -> RuntimeError: {exc}")


STEPS: list[Callable[[vorn.Device], None]] = [
    metadata, can, lin, i2c, spi, gpio_pwm_adc_dac, uart, deliberate_error,
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    connect.add_arguments(parser)
    args = parser.parse_args()

    failed = []
    with contextlib.ExitStack() as stack:
        try:
            dev = stack.enter_context(connect.open_bridge(args))
        except RuntimeError as exc:
            raise SystemExit(f"demo: cannot open the bridge: {exc}")
        print(f"Talking to {'USB' if args.usb else args.port or 'the virtual device'}")
        for step in STEPS:
            # On real hardware a kind may be missing or wired differently:
            # report the failure and go on with the next kind.
            try:
                step(dev)
            except RuntimeError as exc:
                print(f"  failed: {exc}")
                failed.append(step.__name__)
        del dev
    if failed:
        print(f"\nDone, with failures in: {', '.join(failed)}")
        return 1
    print("\nDone: every peripheral kind answered.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
