#!/usr/bin/python3
"""Emulated vorn bridge devices on an emulated USB bus, for host tests.

Runs under Debian's /usr/bin/python3 (it needs `gi` and umockdev's
introspection data), under libumockdev-preload (it starts itself again with
it): umockdev looks up a device it announces (a uevent) in sysfs, which must
be the testbed's. It builds a umockdev testbed with the devices of a small
JSON description, answers the usbdevfs ioctls that libusb issues on them,
and hands every complete request frame to the project's device model. The
first line on stdout is the testbed's root directory (the host's
UMOCKDEV_DIR); the control socket is `control` inside it. Serves until
SIGTERM or SIGINT.

Control protocol: one JSON object per line in, one JSON object per line out
({"ok": true, ...} or {"error": "..."}). Operations:
  {"op": "fault", "dev": D, "iface": N, "kind": K, ...}   see UsbFault
  {"op": "fault_clear", "dev": D, "iface": N}             no more faults
  {"op": "string", "dev": D, "iface": N, "text": T}       interface string; null stalls
  {"op": "model", "dev": D, "iface": N, ...}              new DeviceModel(**rest)
  {"op": "replay", "dev": D, "iface": N, "session": PATH,  serve a recorded session
   "device": ID}                                          (vorn_sim.replay)
  {"op": "refuse_reset", "dev": D}                        USBDEVFS_RESET fails (EIO)
  {"op": "log", "dev": D, "iface": N}                     events, request frames and
                                                          the claiming client
  {"op": "unplug", "dev": D}                              off the bus: a "remove" uevent;
                                                          its open handles get ENODEV
  {"op": "plug", "dev": D}                                back at a new device number,
                                                          fresh from the description:
                                                          an "add" uevent; gives "node"
  {"op": "restore"}                                       back to the description, each
                                                          device at its first node
"""
import argparse
import errno
import json
import os
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import traceback
from collections import deque

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from vorn_sim.faults import Fault, FaultQueue  # noqa: E402
from vorn_sim.model import DeviceModel, RequestFramer  # noqa: E402
from vorn_sim.replay import Replay  # noqa: E402

# usbdevfs ioctl numbers (x86-64 and every other 64-bit Linux with the
# generic _IOC layout).
SUBMITURB = 0x8038550A
DISCARDURB = 0x550B
REAPURB = 0x4008550C
REAPURBNDELAY = 0x4008550D
CLAIMINTERFACE = 0x8004550F
RELEASEINTERFACE = 0x80045510
CONNECTINFO = 0x40085511
IOCTL = 0xC0105512
GETDRIVER = 0x41045508
RESET = 0x5514
CLEAR_HALT = 0x80045515
DISCONNECT_CLAIM = 0x8108551B
GET_CAPABILITIES = 0x8004551A
SETINTERFACE = 0x80085504
SETCONFIGURATION = 0x80045505
GET_SPEED = 0x551F

# struct usbdevfs_urb: type, endpoint, status, flags, buffer, buffer_length,
# actual_length, ... (56 bytes on LP64).
URB_FORMAT = "@BBiIPiiiiiIP"
URB_SIZE = struct.calcsize(URB_FORMAT)
URB_STATUS, URB_BUFFER, URB_ACTUAL = 4, 16, 28
URB_CONTROL, URB_BULK = 2, 3
# ZERO_PACKET | BULK_CONTINUATION | NO_PACKET_SIZE_LIM | BULK_SCATTER_GATHER |
# REAP_AFTER_DISCONNECT: with scatter-gather libusb sends one URB per transfer.
CAPABILITIES = 0x1F
ENDPOINT_TYPES = {"control": 0, "iso": 1, "bulk": 2, "interrupt": 3}
PAGE = 4096
PRELOAD = "libumockdev-preload.so.0"
BUS = 1
# VORN_USB_SIM_TRACE=1 logs every ioctl and URB on stderr.
TRACE = bool(os.environ.get("VORN_USB_SIM_TRACE"))


def devnode(devnum):
    return "/dev/bus/usb/%03d/%03d" % (BUS, devnum)


def descriptors(desc, index):
    """Device descriptor plus the full configuration descriptor."""
    body = b""
    for n, itf in enumerate(desc["interfaces"]):
        eps = [ep.split() for ep in itf["endpoints"]]
        string_index = n + 1 if itf.get("string") is not None else 0
        body += bytes([9, 4, n, 0, len(eps), itf.get("class", 0xFF), 0, 0, string_index])
        for addr, kind, mps in eps:
            body += bytes([7, 5, int(addr, 0), ENDPOINT_TYPES[kind]]) + struct.pack("<HB", int(mps), 0)
    config = struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), len(desc["interfaces"]), 1, 0, 0x80, 50)
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, 0x1209, 0x7600 + index,
                         0x0100, 0, 0, 0, 1)
    return device + config + body


class UsbFault(Fault):
    """vorn_sim's faults (each piece of a split answer is one IN transfer),
    plus what only a USB link does:

    - `zlp()`: the answer, then a zero-length packet.
    - `in_error(errno="ENODEV")`: the IN transfer that would carry the answer
      fails with this errno, as for an unplugged device; the answer is lost.
    - `out_error(errno="EPROTO", seconds=0)`: the device takes the request but
      its OUT transfer fails with this errno; the answer follows `seconds` later.
    - `out_timeout(seconds=0)`: the device takes the request but never ends its
      OUT transfer, so the host times out; the answer follows `seconds` later.

    Answers go out in the order of their requests: one due sooner waits
    behind a late one. A reset drops what is still waiting. `count=0` faults
    last until the device is reset."""

    USB_KINDS = {"zlp": {}, "in_error": {"errno": "ENODEV"},
                 "out_error": {"errno": "EPROTO", "seconds": 0.0}, "out_timeout": {"seconds": 0.0}}

    def __init__(self, kind, count=1, periph_id=None, periph_fn=None, **params):
        if kind not in self.USB_KINDS:
            super().__init__(kind, count, periph_id, periph_fn, **params)
            return
        defaults = self.USB_KINDS[kind]
        unknown = set(params) - set(defaults)
        if unknown:
            raise ValueError("fault %s takes no %s" % (kind, ", ".join(sorted(unknown))))
        self.kind, self.count = kind, int(count)
        self.periph_id, self.periph_fn = periph_id, periph_fn
        self.params = dict(defaults, **params)
        if not isinstance(getattr(errno, str(self.params.get("errno", "EIO")), None), int):
            raise ValueError("unknown errno %r" % self.params["errno"])

    def plan(self, response):
        """[(seconds from now, piece), ...]: each piece ends one IN transfer; a
        str piece is an errno name that fails it."""
        if self.kind == "zlp":
            return [(0.0, response), (0.0, b"")]
        if self.kind == "in_error":
            return [(0.0, self.params["errno"])]
        if self.kind in ("out_error", "out_timeout"):
            return [(float(self.params["seconds"]), response)]
        return super().plan(response)


class UsbFaultQueue(FaultQueue):
    def add(self, kind, **params):
        fault = UsbFault(kind, **params)
        self._faults.append(fault)
        return fault

    def reset(self):
        """A bus reset ends the faults that last until cleared."""
        self._faults = [f for f in self._faults if f.count != 0]


class Function:
    """One interface of an emulated device: its endpoints, its model, its faults."""

    def __init__(self, number, desc):
        self.number = number
        self.desc = desc
        eps = [ep.split() for ep in desc["endpoints"]]
        addrs = [int(a, 0) for a, kind, _ in eps if kind == "bulk"]
        self.out_ep = next((a for a in addrs if not a & 0x80), None)
        self.in_ep = next((a for a in addrs if a & 0x80), None)
        self.generation = 0
        self.restore()

    def restore(self):
        self.string = self.desc.get("string")
        self.model = DeviceModel(**self.desc.get("model", {}))
        self.faults = UsbFaultQueue()
        self.events = []
        self.requests = []
        self.drop_pending()

    def drop_pending(self):
        """What a bus reset loses: a half-received frame and unsent answers."""
        self.framer = RequestFramer()
        self.responses = deque()   # pieces due, each for one IN transfer
        self.schedule = deque()    # (when, piece) not due yet, in answer order
        self.wake_at = None        # when the timer for the schedule's head fires
        self.generation += 1


class Device:
    """One device on the bus, from being plugged in (at `devnum`) until it is
    unplugged; plugged in again, it is a new Device."""

    def __init__(self, index, desc, testbed, root, devnum):
        self.index = index
        self.name = desc["name"]
        self.functions = [Function(n, itf) for n, itf in enumerate(desc["interfaces"])]
        self.present = True
        self.devnode = devnode(devnum)
        # The port it is plugged into, which stays the same across a replug.
        self.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d" % (BUS, BUS, index + 1)
        self.fifo_path = os.path.join(root, self.devnode[1:])
        record = "\n".join([
            "P: " + self.syspath[len("/sys"):],
            "N: " + self.devnode[len("/dev/"):],
            "E: DEVNAME=" + self.devnode,
            "E: DEVTYPE=usb_device",
            "E: SUBSYSTEM=usb",
            "A: busnum=%d\\n" % BUS,
            "A: devnum=%d\\n" % devnum,
            "A: bConfigurationValue=1\\n",
            "A: speed=480\\n",
            "H: descriptors=" + descriptors(desc, index).hex().upper(),
        ]) + "\n"
        testbed.add_from_string(record)
        # umockdev makes the node a plain file, which poll() always reports
        # ready, so libusb would spin on REAPURBNDELAY. A FIFO that is kept
        # full while nothing can be reaped makes its poll(POLLOUT) sleep.
        os.unlink(self.fifo_path)
        os.mkfifo(self.fifo_path, 0o600)
        self.fifo = os.open(self.fifo_path, os.O_RDWR | os.O_NONBLOCK)
        self.fifo_full = False
        self.refuse_reset = False
        self.claims = {}    # interface number -> client
        self.clients = {}   # client -> {"pending": [urb], "done": deque([urb])}
        self.update_fifo()

    def function_for(self, ep):
        return next((f for f in self.functions if ep in (f.out_ep, f.in_ep)), None)

    def update_fifo(self):
        reapable = any(c["done"] for c in self.clients.values())
        if reapable and self.fifo_full:
            os.read(self.fifo, PAGE)
            self.fifo_full = False
        elif not reapable and not self.fifo_full:
            try:
                while True:
                    os.write(self.fifo, bytes(PAGE))
            except BlockingIOError:
                pass
            self.fifo_full = True

    def unplug(self, testbed):
        """Leaves the bus as the kernel has it: the URBs waiting end with
        ENODEV, to be reaped; every other ioctl of its handles fails."""
        self.present = False
        for state in self.clients.values():
            for urb in state["pending"]:
                urb.finish(-errno.ENODEV)
                state["done"].append(urb)
            state["pending"].clear()
        self.claims.clear()
        for f in self.functions:
            f.drop_pending()
        testbed.uevent(self.syspath, "remove")   # needs the device still in sysfs
        testbed.remove_device(self.syspath)
        # Handles that are open keep their FIFO, so that they still wake up.
        os.unlink(self.fifo_path)
        self.update_fifo()

    def forget_vanished(self):
        """umockdev reports no disconnects: drop the state of closed clients,
        so that an IN URB of a dead host never swallows a later answer."""
        for client in [c for c in self.clients if not c.get_connected()]:
            del self.clients[client]
        for number in [n for n, c in self.claims.items() if not c.get_connected()]:
            del self.claims[number]


class Urb:
    def __init__(self, client, data):
        self.client = client
        self.data = data
        typ, ep, _, _, _, length, *_ = struct.unpack(URB_FORMAT, bytes(data.retrieve()))
        self.type, self.ep, self.length = typ, ep, length
        self.buf = data.resolve(URB_BUFFER, length) if length > 0 else None

    def payload(self):
        return bytes(self.buf.retrieve()) if self.buf else b""

    def finish(self, status, body=b"", offset=0, actual=None):
        """Sets the URB's outcome; `body` goes to its buffer at `offset`."""
        if body:
            self.buf.update(offset, body)
        self.data.update(URB_STATUS, struct.pack("i", status))
        self.data.update(URB_ACTUAL, struct.pack("i", len(body) if actual is None else actual))


class Simulator:
    def __init__(self, description):
        self.lock = threading.RLock()
        self.description = description
        self.testbed = UMockdev.Testbed.new()
        self.root = self.testbed.get_root_dir()
        self.devices = {}      # device node -> Device on the bus
        self.unplugged = []    # Devices gone, whose handles may still be open
        self.attached = set()  # device nodes the handler serves
        self.next_devnum = len(description) + 2
        self.handler = UMockdev.IoctlBase()
        self.handler.connect("handle-ioctl", self.on_ioctl)
        for index in range(len(description)):
            self.plug(index, index + 2)

    def plug(self, index, devnum):
        node = devnode(devnum)
        # Served before the device exists: under the preload, add_from_string
        # announces it (an "add" uevent) at once.
        if node not in self.attached:
            self.testbed.attach_ioctl(node, self.handler)
            self.attached.add(node)
        dev = Device(index, self.description[index], self.testbed, self.root, devnum)
        self.devices[node] = dev
        return dev

    def unplug(self, dev):
        del self.devices[dev.devnode]
        dev.unplug(self.testbed)
        self.unplugged.append(dev)

    # --- ioctls, on umockdev's worker thread ---------------------------------

    def on_ioctl(self, _handler, client):
        with self.lock:
            # A handle of an unplugged device stays with it, even once another
            # device has its node.
            dev = next((d for d in self.unplugged if client in d.clients), None)
            dev = dev or self.devices.get(client.get_devnode())
            if dev is None:
                client.complete(-1, errno.ENODEV)  # opened before an unplug, first ioctl after
                return True
            dev.forget_vanished()
            state = dev.clients.setdefault(client, {"pending": [], "done": deque()})
            if TRACE:
                print("ioctl %s %#x client-%x" % (dev.name, client.get_request(), id(client)), file=sys.stderr)
            try:
                self.dispatch(dev, client, state, client.get_request())
            except Exception:
                # A simulator bug must show, and must not leave the host hanging.
                traceback.print_exc()
                client.complete(-1, errno.EIO)
            finally:
                dev.update_fifo()
        return True

    def dispatch(self, dev, client, state, request):
        arg = client.get_arg()
        if not dev.present and request not in (REAPURBNDELAY, REAPURB):
            client.complete(-1, errno.ENODEV)
        elif request == SUBMITURB:
            self.submit(dev, state, Urb(client, arg.resolve(0, URB_SIZE)))
            client.complete(0, 0)
        elif request in (REAPURBNDELAY, REAPURB):
            if not state["done"]:
                client.complete(-1, errno.EAGAIN if dev.present else errno.ENODEV)
                return
            urb = state["done"].popleft()
            slot = arg.resolve(0, 8)
            slot.set_ptr(0, urb.data)
            client.complete(0, 0)
        elif request == DISCARDURB:
            addr = struct.unpack("@P", bytes(arg.retrieve())[:8])[0]
            urb = next((u for u in state["pending"] if u.data.client_addr == addr), None)
            if urb is None:
                client.complete(-1, errno.EINVAL)
                return
            state["pending"].remove(urb)
            urb.finish(-errno.ENOENT)
            state["done"].append(urb)
            client.complete(0, 0)
        elif request in (CLAIMINTERFACE, DISCONNECT_CLAIM):
            number = struct.unpack("I", bytes(arg.resolve(0, 4).retrieve()))[0]
            owner = dev.claims.get(number)
            if number >= len(dev.functions):
                client.complete(-1, errno.EINVAL)
            elif owner is not None and owner is not client:
                client.complete(-1, errno.EBUSY)
            else:
                dev.claims[number] = client
                client.complete(0, 0)
        elif request == RELEASEINTERFACE:
            number = struct.unpack("I", bytes(arg.resolve(0, 4).retrieve()))[0]
            if dev.claims.get(number) is client:
                del dev.claims[number]
            client.complete(0, 0)
        elif request == RESET:
            if dev.refuse_reset:
                client.complete(-1, errno.EIO)
                return
            for f in dev.functions:
                f.drop_pending()
                f.faults.reset()
                f.events.append("reset")
            client.complete(0, 0)
        elif request == GET_CAPABILITIES:
            arg.resolve(0, 4).update(0, struct.pack("I", CAPABILITIES))
            client.complete(0, 0)
        elif request == CONNECTINFO:
            arg.resolve(0, 8).update(0, struct.pack("IB3x", 2, 0))
            client.complete(0, 0)
        elif request == GET_SPEED:
            client.complete(3, 0)  # USB_SPEED_HIGH
        elif request in (SETINTERFACE, SETCONFIGURATION, CLEAR_HALT):
            client.complete(0, 0)
        elif request in (GETDRIVER, IOCTL):
            client.complete(-1, errno.ENODATA)  # no kernel driver bound
        else:
            client.complete(-1, errno.ENOTTY)

    def submit(self, dev, state, urb):
        if TRACE:
            print("submit %s type %d ep %x len %d" % (dev.name, urb.type, urb.ep, urb.length), file=sys.stderr)
        if urb.type == URB_CONTROL:
            self.control(dev, urb)
            state["done"].append(urb)
            return
        func = dev.function_for(urb.ep)
        if urb.type != URB_BULK or func is None:
            urb.finish(-errno.EPIPE)
            state["done"].append(urb)
        elif urb.ep & 0x80:
            func.events.append("in %d" % urb.length)
            state["pending"].append(urb)
            self.deliver(dev, func)
        else:
            data = urb.payload()
            func.events.append("out %d" % len(data))
            fault = self.serve(dev, func, data)
            if fault is None:
                urb.finish(0, actual=len(data))
            elif fault.kind == "out_error":
                urb.finish(-getattr(errno, fault.params["errno"]))
            else:
                state["pending"].append(urb)  # out_timeout: left for the host to discard
                return
            state["done"].append(urb)

    def control(self, dev, urb):
        """Standard requests on endpoint 0: only GET_DESCRIPTOR(string)."""
        setup = urb.payload()[:8]
        req_type, req, value, _, length = struct.unpack("<BBHHH", setup)
        body = None
        if req_type == 0x80 and req == 6 and value >> 8 == 3:
            index = value & 0xFF
            if index == 0:
                body = bytes([4, 3, 0x09, 0x04])  # English (US)
            elif index <= len(dev.functions) and dev.functions[index - 1].string is not None:
                text = dev.functions[index - 1].string.encode("utf-16-le")
                body = bytes([2 + len(text), 3]) + text
        if body is None:
            urb.finish(-errno.EPIPE)  # stall
        else:
            body = body[:length]
            urb.finish(0, body, 8)

    def serve(self, dev, func, data):
        """Answers every request frame that `data` completes; returns the fault
        of an OUT transfer that fails, if any."""
        out_fault = None
        for frame in func.framer.feed(data):
            func.requests.append(frame)
            answer = func.model.handle(frame)
            fault = func.faults.take(frame)
            plan = fault.plan(answer) if fault else [(0.0, answer)]
            if fault and fault.kind in ("out_error", "out_timeout"):
                out_fault = fault
            start = time.monotonic()
            last = func.schedule[-1][0] if func.schedule else start
            for seconds, piece in plan:
                last = max(last, start + seconds)
                func.schedule.append((last, piece))
        self.release(dev, func)
        return out_fault

    def release(self, dev, func):
        """Moves the answers that are due to the IN side, in order, and sets a
        timer for the next one."""
        now = time.monotonic()
        while func.schedule and func.schedule[0][0] <= now:
            func.responses.append(func.schedule.popleft()[1])
        self.deliver(dev, func)
        if func.schedule and (func.wake_at is None or func.wake_at > func.schedule[0][0]):
            func.wake_at = func.schedule[0][0]
            timer = threading.Timer(func.wake_at - now, self.wake, args=(dev, func, func.generation))
            timer.daemon = True
            timer.start()

    def wake(self, dev, func, generation):
        with self.lock:
            if func.generation != generation:
                return                      # a reset dropped what was waiting
            func.wake_at = None
            self.release(dev, func)
            dev.update_fifo()

    def deliver(self, dev, func):
        """Complete waiting IN URBs of this interface with queued answers."""
        dev.forget_vanished()
        while func.responses:
            found = next(((s, u) for s in dev.clients.values() for u in s["pending"]
                          if u.ep == func.in_ep), None)
            if found is None:
                return
            state, urb = found
            state["pending"].remove(urb)
            answer = func.responses.popleft()
            if isinstance(answer, str):
                urb.finish(-getattr(errno, answer))
            elif len(answer) > urb.length:
                urb.finish(-errno.EOVERFLOW, answer[:urb.length])
            else:
                urb.finish(0, answer)
            state["done"].append(urb)

    # --- control socket ------------------------------------------------------

    def function(self, cmd):
        dev = next((d for d in self.devices.values() if d.name == cmd["dev"]), None)
        if dev is None:
            raise ValueError("no device %r on the bus" % cmd["dev"])
        return dev, dev.functions[cmd.get("iface", 0)]

    def command(self, cmd):
        op = cmd.pop("op")
        with self.lock:
            if op == "restore":
                for index in range(len(self.description)):
                    dev = next((d for d in self.devices.values() if d.index == index), None)
                    if dev is not None and dev.devnode != devnode(index + 2):
                        self.unplug(dev)
                        dev = None
                    dev = dev or self.plug(index, index + 2)
                    dev.refuse_reset = False
                    for f in dev.functions:
                        f.restore()
                return {}
            if op == "plug":
                index = next((n for n, d in enumerate(self.description) if d["name"] == cmd["dev"]), None)
                if index is None or any(d.index == index for d in self.devices.values()):
                    raise ValueError("no device %r off the bus" % cmd["dev"])
                self.next_devnum += 1
                return {"node": self.plug(index, self.next_devnum - 1).devnode}
            dev, func = self.function(cmd)
            if op == "unplug":
                self.unplug(dev)
            elif op == "fault":
                func.faults.add(**{k: v for k, v in cmd.items() if k not in ("dev", "iface")})
            elif op == "fault_clear":
                func.faults.clear()
            elif op == "refuse_reset":
                dev.refuse_reset = True
            elif op == "string":
                func.string = cmd["text"]
            elif op == "model":
                func.model = DeviceModel(**{k: v for k, v in cmd.items() if k not in ("dev", "iface")})
            elif op == "replay":
                func.model = Replay(cmd["session"], cmd.get("device"))
            elif op == "log":
                dev.forget_vanished()
                owner = dev.claims.get(func.number)
                return {"events": func.events, "requests": [r.hex() for r in func.requests],
                        "owner": owner and "client-%x" % id(owner)}
            else:
                raise ValueError("unknown op " + op)
            return {}

    def serve_control(self, path):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen()

        def session(conn):
            with conn, conn.makefile("rwb") as stream:
                for line in stream:
                    try:
                        reply = {"ok": True, **self.command(json.loads(line))}
                    except Exception as e:  # report, keep serving
                        reply = {"error": "%s: %s" % (type(e).__name__, e)}
                    stream.write(json.dumps(reply).encode() + b"\n")
                    stream.flush()

        def accept():
            while True:
                conn, _ = server.accept()
                threading.Thread(target=session, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", default=os.path.join(HERE, "devices.json"),
                        help="JSON description of the emulated devices")
    args = parser.parse_args()
    if PRELOAD not in os.environ.get("LD_PRELOAD", "").split():
        preload = " ".join([PRELOAD, os.environ.get("LD_PRELOAD", "")]).strip()
        os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, LD_PRELOAD=preload))
    with open(args.devices) as f:
        description = json.load(f)
    sim = Simulator(description)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        sim.serve_control(os.path.join(sim.root, "control"))
        print(sim.root, flush=True)
        while not stop.wait(1):
            pass
    finally:
        shutil.rmtree(sim.root, ignore_errors=True)


if __name__ == "__main__":
    main()
