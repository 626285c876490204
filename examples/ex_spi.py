"""SPI: configure the controller and make a full-duplex transfer.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.spi_set_freq(4_000_000)
    dev.spi_set_mode(0)            # CPOL 0, CPHA 0
    dev.spi_set_bitorder(True)     # most significant bit first
    miso = dev.spi_transceive([0x9F, 0x00, 0x00, 0x00])
    print("clocked in:", " ".join(f"{b:02x}" for b in miso))
    dev.spi_write([0x06])
    print("read 2:", dev.spi_read(2))
