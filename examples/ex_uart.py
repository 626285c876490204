"""UART bridge: configure one of the bridge's own serial ports, send, receive.

Runs against a virtual bridge (whose UART loops back) unless given
--port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.uart_set_config(9600, parity=vorn.UARTParity.EVEN, stop=vorn.UARTStop.B1)
    dev.uart_write(list(b"hello, world"))
    received = bytearray()
    while chunk := dev.uart_read(5):   # at most 5 bytes a call; [] when empty
        received += bytes(chunk)
    print("received:", received.decode())
