"""GPIO: drive an output, read an input with its pull resistor.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    dev.gpio_set_mode(0, vorn.GPIODir.OUTPUT, init_val=False)
    for level in (True, False, True):
        dev.gpio_write(0, level)
        print("line 0 driven", level, "reads", dev.gpio_read(0))
    dev.gpio_set_mode(1, vorn.GPIODir.INPUT, vorn.GPIOPull.UP)
    print("line 1 (input, pull-up) reads", dev.gpio_read(1))
