"""List the bridges on USB with their serial identifications.

Takes no options: it always looks at USB (use ex_metadata.py --port PATH for a
bridge on a serial port).
"""
import argparse

import vorn

argparse.ArgumentParser(description=__doc__).parse_args()

devices = vorn.USBInterface.list_devices()
if not devices:
    print("no vorn bridge found on USB")
for n, dev in enumerate(devices):
    limits = f"{dev.req_max_size()}/{dev.resp_max_size()}"
    print(f"{n}: {dev.serial()}  (request/response limits {limits})")
