"""Who is this bridge? Serial identification, limits, instance counts, echo.

Runs against a virtual bridge unless given --port PATH [--baud N] or --usb.
"""
import argparse

import vorn
from vorn_sim import connect

parser = argparse.ArgumentParser(description=__doc__)
connect.add_arguments(parser)

with connect.open_bridge(parser.parse_args()) as dev:
    print("serial:", dev.serial())
    print("largest request / response payload:",
          dev.req_max_size(), "/", dev.resp_max_size())
    for name, kind in vorn.InstID.__members__.items():
        if kind != vorn.InstID.METADATA:
            print(f"{name:>5}: {dev.num_inst(kind)} instance(s)")
    print("echo:", dev.echo("are you there?"))
