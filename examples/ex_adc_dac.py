"""DAC and ADC: set an output value, take a reading (the virtual bridge wires
each DAC to the ADC of the same index).

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    for value in (0, 1000, 4095):
        dev.dac_write(0, value)
        print(f"DAC 0 <- {value:4}, ADC 0 -> {dev.adc_read(0)}")
