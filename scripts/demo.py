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
from typing import Callable

import vorn
from vorn_sim import connect


_NOTHING = object()


def show(call: str, result: object = _NOTHING) -> None:
    """One line per call: what was asked and, for queries, what came back."""
    text = "" if result is _NOTHING else f" -> {result!r}"
    print(f"  {call}{text}")


def hexbytes(data: list[int]) -> str:
    return " ".join(f"{b:02x}" for b in data) or "(none)"


def section(title: str) -> None:
    print(f"\n{title}")


def metadata(dev: vorn.Device) -> None:
    section("Metadata")
    show("serial()", dev.serial())
    show("req_max_size()", dev.req_max_size())
    show("resp_max_size()", dev.resp_max_size())
    counts = {k: dev.num_inst(v) for k, v in vorn.InstID.__members__.items() if k != "METADATA"}
    show("num_inst(...)", counts)
    show("echo('hello bridge')", dev.echo("hello bridge"))


def can(dev: vorn.Device) -> None:
    section("CAN (instance 0, loopback)")
    dev.can_set_rate(500_000, 2_000_000)
    show("can_set_rate(500000, 2000000)")
    dev.can_set_mode(vorn.CANMode.LOOPBACK)
    show("can_set_mode(CANMode.LOOPBACK)")
    frames = [
        vorn.CANMessage(0x123, [0x11, 0x22, 0x33]),
        vorn.CANMessage(0x18DAF110, list(range(12)), fd=True, brs=True),
        vorn.CANMessage(0x7DF, 8),
    ]
    for msg in frames:
        dev.can_write(msg)
        show(f"can_write({msg!r})")
    while (got := dev.can_read()) is not None:
        show("can_read()", got)
    show("can_read()", None)
    state = dev.can_state()
    show("can_state()", f"state={state.state} tx_err={state.tx_err} rx_err={state.rx_err}")


def lin(dev: vorn.Device) -> None:
    section("LIN (instance 0)")
    dev.lin_set_rate(19200)
    show("lin_set_rate(19200)")
    dev.lin_set_mode(vorn.LINMode.RESPONDER)
    msg = vorn.LINMessage(0x10, [0x12, 0x34])
    dev.lin_write(msg)
    show(f"lin_set_mode(RESPONDER); lin_write({msg!r})")
    dev.lin_set_mode(vorn.LINMode.COMMANDER)
    show("lin_set_mode(COMMANDER); lin_mode()", dev.lin_mode())
    show("lin_read(0x10)", dev.lin_read(0x10))
    show("lin_status()", dev.lin_status())


def i2c(dev: vorn.Device) -> None:
    section("I2C (EEPROM at 0x50)")
    dev.i2c_set_freq(vorn.I2CFreq.FAST)
    show("i2c_set_freq(I2CFreq.FAST)")
    data = [0xDE, 0xAD, 0xBE, 0xEF]
    dev.i2c_write(0x50, [0x10] + data)
    show(f"i2c_write(0x50, [0x10, {hexbytes(data)}])")
    show("i2c_transceive(0x50, [0x10], 4)", hexbytes(dev.i2c_transceive(0x50, [0x10], 4)))


def spi(dev: vorn.Device) -> None:
    section("SPI (instance 0)")
    dev.spi_set_freq(1_000_000)
    dev.spi_set_mode(0)
    dev.spi_set_bitorder(True)
    show("spi_set_freq(1000000); spi_set_mode(0); spi_set_bitorder(True)")
    show("spi_transceive([1, 2, 3, 4])", hexbytes(dev.spi_transceive([1, 2, 3, 4])))


def gpio_pwm_adc_dac(dev: vorn.Device) -> None:
    section("GPIO, PWM, ADC, DAC")
    dev.gpio_set_mode(0, vorn.GPIODir.OUTPUT)
    dev.gpio_write(0, True)
    show("gpio_set_mode(0, OUTPUT); gpio_write(0, True); gpio_read(0)", dev.gpio_read(0))
    dev.gpio_set_mode(1, vorn.GPIODir.INPUT, vorn.GPIOPull.UP)
    show("gpio_set_mode(1, INPUT, UP); gpio_read(1)", dev.gpio_read(1))
    dev.pwm_write(0, 0.0005, 0.001)
    show("pwm_write(0, 0.0005, 0.001)")
    dev.dac_write(0, 1234)
    show("dac_write(0, 1234); adc_read(0)", dev.adc_read(0))


def uart(dev: vorn.Device) -> None:
    section("UART bridge (instance 0)")
    dev.uart_set_config(115200)
    show("uart_set_config(115200)")
    dev.uart_write(list(b"ping"))
    show("uart_write(b'ping'); uart_read(16)", bytes(dev.uart_read(16)))


def deliberate_error(dev: vorn.Device) -> None:
    section("A deliberate error")
    try:
        dev.can_write(vorn.CANMessage(0x1, [0] * 65))
    except RuntimeError as exc:
        show("can_write(CANMessage(0x1, [0] * 65))", f"RuntimeError: {exc}")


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
