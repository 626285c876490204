"""Runs a command as a USB host against the emulated devices.

    python tests/usb/with_sim.py [--asan] -- COMMAND [ARGS...]

Starts the simulator (tests/usb/usbsim.py under /usr/bin/python3), runs
COMMAND under libumockdev-preload with UMOCKDEV_DIR pointing at its testbed
and VORN_USB_SIM at its control socket, then stops the simulator and exits
with COMMAND's status. The simulator stays up for the whole command: a host
under the preload aborts when the emulated device goes away.
"""
import argparse
import json
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PRELOAD = "libumockdev-preload.so.0"


def start_simulator(preload=()):
    """Starts the simulator; returns it and the variables that make a host
    process use it (`preload`: libraries to load before the preload)."""
    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "usbsim.py")],
                           stdout=subprocess.PIPE, text=True)
    root = sim.stdout.readline().strip()
    if not root:
        sim.terminate()
        sim.wait(10)
        raise RuntimeError("with_sim: the USB simulator did not start")
    return sim, dict(UMOCKDEV_DIR=root, VORN_USB_SIM=os.path.join(root, "control"),
                     LD_PRELOAD=" ".join([*preload, PRELOAD, os.environ.get("LD_PRELOAD", "")]).strip())



def control(path, op, **fields):
    """One operation on the simulator's control socket at `path`; its reply."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall(json.dumps(dict(op=op, **fields)).encode() + b"\n")
        return json.loads(s.makefile("rb").readline())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--asan", action="store_true",
                        help="the host is built with AddressSanitizer, whose runtime must load first")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    preload = []
    if args.asan:
        libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        preload.append(libasan)

    try:
        sim, host_env = start_simulator(preload)
    except RuntimeError as e:
        sys.exit(str(e))
    try:
        status = subprocess.call(command, env=dict(os.environ, **host_env))
    finally:
        sim.terminate()
        sim.wait(10)
    sys.exit(status)


if __name__ == "__main__":
    main()
