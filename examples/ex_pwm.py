"""PWM: set an output's two timing values, in seconds.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    # Instance 0: 0.5 ms and 1 ms (sent to the device in nanoseconds).
    dev.pwm_write(0, 0.0005, 0.001)
    print("PWM 0 set to 0.5 ms / 1 ms")
