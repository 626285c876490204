"""CAN and CAN FD in loopback: write frames, read them back.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.can_set_rate(500_000, 2_000_000)      # nominal and FD data bit rates
    dev.can_set_filter(0, 0)                  # id/mask 0: accept everything
    dev.can_set_mode(vorn.CANMode.LOOPBACK)   # frames we send come back to us

    # A classic data frame, an extended CAN FD frame, a remote frame (DLC 8).
    dev.can_write(vorn.CANMessage(0x123, [0xDE, 0xAD]))
    dev.can_write(vorn.CANMessage(0x18DAF110, list(range(16)), fd=True, brs=True))
    dev.can_write(vorn.CANMessage(0x7DF, 8))

    while (msg := dev.can_read()) is not None:   # None: nothing waiting
        print(msg)
    state = dev.can_state()
    print(f"state {state.state}, errors: tx {state.tx_err}, rx {state.rx_err}")
