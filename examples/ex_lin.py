"""LIN: publish a response as responder, then fetch it as commander.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.lin_set_rate(19200)
    dev.lin_set_mode(vorn.LINMode.RESPONDER)
    # The checksum model defaults to ENHANCED.
    dev.lin_write(vorn.LINMessage(0x21, [0x01, 0x02, 0x03, 0x04]))

    dev.lin_set_mode(vorn.LINMode.COMMANDER)
    dev.lin_set_filter(0x21, 4, vorn.LINChecksum.ENHANCED)
    print("mode:", dev.lin_mode())
    print("read:", dev.lin_read(0x21))        # None when no frame came
    print("status:", dev.lin_status())
