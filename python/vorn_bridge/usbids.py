"""Where each bridge found on USB sits: bus, address and interface number.

`vorn.USBInterface.list_devices()` hands out Devices without saying which USB
interface each one claimed. This module reads the same libusb device list
(libusb's default context, so the same order as the module's discovery) and
tells which bridge interfaces the discovery took, by whether each can still be
claimed. It only claims an interface for the instant of that test, and only
one that nobody else holds.

Where libusb cannot be loaded (a build without USB, an unusual system), the
identities are simply unknown (None).
"""
import ctypes
import ctypes.util
import glob
import os
import threading

BRIDGE_STRING = b"VORN USB"


class _Endpoint(ctypes.Structure):
    _fields_ = [("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
                ("bEndpointAddress", ctypes.c_uint8), ("bmAttributes", ctypes.c_uint8),
                ("wMaxPacketSize", ctypes.c_uint16), ("bInterval", ctypes.c_uint8),
                ("bRefresh", ctypes.c_uint8), ("bSynchAddress", ctypes.c_uint8),
                ("extra", ctypes.c_void_p), ("extra_length", ctypes.c_int)]


class _AltSetting(ctypes.Structure):
    _fields_ = [("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
                ("bInterfaceNumber", ctypes.c_uint8), ("bAlternateSetting", ctypes.c_uint8),
                ("bNumEndpoints", ctypes.c_uint8), ("bInterfaceClass", ctypes.c_uint8),
                ("bInterfaceSubClass", ctypes.c_uint8), ("bInterfaceProtocol", ctypes.c_uint8),
                ("iInterface", ctypes.c_uint8), ("endpoint", ctypes.POINTER(_Endpoint)),
                ("extra", ctypes.c_void_p), ("extra_length", ctypes.c_int)]


class _Interface(ctypes.Structure):
    _fields_ = [("altsetting", ctypes.POINTER(_AltSetting)), ("num_altsetting", ctypes.c_int)]


class _Config(ctypes.Structure):
    _fields_ = [("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
                ("wTotalLength", ctypes.c_uint16), ("bNumInterfaces", ctypes.c_uint8),
                ("bConfigurationValue", ctypes.c_uint8), ("iConfiguration", ctypes.c_uint8),
                ("bmAttributes", ctypes.c_uint8), ("MaxPower", ctypes.c_uint8),
                ("interface", ctypes.POINTER(_Interface)),
                ("extra", ctypes.c_void_p), ("extra_length", ctypes.c_int)]


_lib = None
_lib_lock = threading.Lock()


def _library_paths():
    # The wheel carries its own libusb beside the module (auditwheel's
    # vorn.libs); a source build uses the system's.
    try:
        import vorn
        here = os.path.dirname(os.path.abspath(vorn.__file__))
        yield from sorted(glob.glob(os.path.join(here, "vorn.libs", "libusb*")))
    except ImportError:
        pass
    found = ctypes.util.find_library("usb-1.0")
    if found:
        yield found
    yield "libusb-1.0.so.0"


def _load():
    global _lib
    with _lib_lock:
        if _lib is not None:
            return _lib or None
        _lib = False
        for path in _library_paths():
            try:
                lib = ctypes.CDLL(path)
            except OSError:
                continue
            p = ctypes.c_void_p
            lib.libusb_init.argtypes = [p]
            lib.libusb_exit.argtypes = [p]
            lib.libusb_get_device_list.argtypes = [p, ctypes.POINTER(ctypes.POINTER(p))]
            lib.libusb_get_device_list.restype = ctypes.c_ssize_t
            lib.libusb_free_device_list.argtypes = [ctypes.POINTER(p), ctypes.c_int]
            lib.libusb_get_bus_number.argtypes = [p]
            lib.libusb_get_bus_number.restype = ctypes.c_uint8
            lib.libusb_get_device_address.argtypes = [p]
            lib.libusb_get_device_address.restype = ctypes.c_uint8
            lib.libusb_get_active_config_descriptor.argtypes = [p, ctypes.POINTER(ctypes.POINTER(_Config))]
            lib.libusb_free_config_descriptor.argtypes = [ctypes.POINTER(_Config)]
            lib.libusb_open.argtypes = [p, ctypes.POINTER(p)]
            lib.libusb_close.argtypes = [p]
            lib.libusb_get_string_descriptor_ascii.argtypes = [p, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]
            lib.libusb_claim_interface.argtypes = [p, ctypes.c_int]
            lib.libusb_release_interface.argtypes = [p, ctypes.c_int]
            _lib = lib
            break
        return _lib or None


def _looks_like_bridge(alt):
    if alt.bInterfaceClass != 0xFF or alt.bAlternateSetting != 0 or alt.bNumEndpoints != 2:
        return False
    if alt.iInterface == 0:
        return False
    eps = [alt.endpoint[0], alt.endpoint[1]]
    return all(ep.bmAttributes & 3 == 2 for ep in eps) and (
        bool(eps[0].bEndpointAddress & 0x80) != bool(eps[1].bEndpointAddress & 0x80))


class Scan:
    """The bridge interfaces on USB, in discovery order, each with an open
    handle for the claim test. Use as a context manager."""

    def __init__(self):
        self.lib = _load()
        self.found = []                  # [(bus, address, interface), handle]
        self._handles = []
        self._inited = False

    def __enter__(self):
        lib = self.lib
        if lib is None or lib.libusb_init(None) < 0:
            self.lib = None
            return self
        self._inited = True
        devices = ctypes.POINTER(ctypes.c_void_p)()
        count = lib.libusb_get_device_list(None, ctypes.byref(devices))
        if count < 0:
            return self
        try:
            for n in range(count):
                self._scan_device(devices[n])
        finally:
            lib.libusb_free_device_list(devices, 1)
        return self

    def _scan_device(self, dev):
        lib = self.lib
        config = ctypes.POINTER(_Config)()
        if lib.libusb_get_active_config_descriptor(dev, ctypes.byref(config)) < 0:
            return
        handle = None
        try:
            cfg = config.contents
            for i in range(cfg.bNumInterfaces):
                itf = cfg.interface[i]
                if itf.num_altsetting < 1 or not _looks_like_bridge(itf.altsetting[0]):
                    continue
                alt = itf.altsetting[0]
                if handle is None:
                    handle = ctypes.c_void_p()
                    if lib.libusb_open(dev, ctypes.byref(handle)) < 0:
                        return
                    self._handles.append(handle)
                text = ctypes.create_string_buffer(256)
                if lib.libusb_get_string_descriptor_ascii(handle, alt.iInterface, text, 256) < 0:
                    return
                if text.value == BRIDGE_STRING:
                    where = (lib.libusb_get_bus_number(dev), lib.libusb_get_device_address(dev),
                             alt.bInterfaceNumber)
                    self.found.append((where, handle))
        finally:
            lib.libusb_free_config_descriptor(config)

    def free(self):
        """The identities whose interface nobody holds right now."""
        free = []
        for where, handle in self.found:
            if self.lib.libusb_claim_interface(handle, where[2]) == 0:
                self.lib.libusb_release_interface(handle, where[2])
                free.append(where)
        return free

    def __exit__(self, *exc):
        for handle in self._handles:
            self.lib.libusb_close(handle)
        self._handles = []
        if self._inited:
            self.lib.libusb_exit(None)
            self._inited = False


def list_with_identities():
    """(Devices, identities, order): `vorn.USBInterface.list_devices()`;
    for each Device its (bus, address, interface), or None for all where that
    cannot be told (no libusb here, or the bus changed while listing); and
    every bridge interface on the bus, held or not, in discovery order."""
    import vorn

    with Scan() as scan:
        if scan.lib is None:
            return vorn.USBInterface.list_devices(), None, []
        order = [where for where, _ in scan.found]
        before = scan.free()
        devices = vorn.USBInterface.list_devices()
        if len(devices) != len(before):
            # Some free interface was not taken (a bridge that failed its size
            # queries): the ones still free now are those.
            still = set(scan.free())
            before = [where for where in before if where not in still]
        if len(devices) != len(before):
            return devices, None, order
        return devices, before, order
