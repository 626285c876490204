"""I2C: write to an EEPROM at 0x50, then read it back.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

EEPROM = 0x50

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.i2c_set_freq(vorn.I2CFreq.FAST)
    dev.i2c_write(EEPROM, [0x00, 0x48, 0x69, 0x21])   # memory address 0, "Hi!"
    # Set the memory address, then read 3 bytes from there.
    back = dev.i2c_transceive(EEPROM, [0x00], read_len=3)
    print("read back:", bytes(back))
    try:
        dev.i2c_read(0x51, 1)                         # nobody answers at 0x51
    except RuntimeError as exc:
        print("0x51:", exc)
