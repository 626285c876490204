"""List the bridges on USB with their serial identifications."""
import vorn

devices = vorn.USBInterface.list_devices()
if not devices:
    print("no vorn bridge found on USB")
for n, dev in enumerate(devices):
    print(f"{n}: {dev.serial()}  (request/response limits {dev.req_max_size()}/{dev.resp_max_size()})")
