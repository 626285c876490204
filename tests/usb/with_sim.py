"""Runs a command as a USB host against the emulated devices.

    python tests/usb/with_sim.py [--asan] -- COMMAND [ARGS...]

Starts the simulator (tests/usb/usbsim.py under /usr/bin/python3), runs
COMMAND under libumockdev-preload with UMOCKDEV_DIR pointing at its testbed
and VORN_USB_SIM at its control socket, then stops the simulator and exits
with COMMAND's status. The simulator stays up for the whole command: a host
under the preload aborts when the emulated device goes away.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PRELOAD = "libumockdev-preload.so.0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--asan", action="store_true",
                        help="the host is built with AddressSanitizer, whose runtime must load first")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    preload = [PRELOAD]
    if args.asan:
        libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        preload.insert(0, libasan)

    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "usbsim.py")],
                           stdout=subprocess.PIPE, text=True)
    try:
        root = sim.stdout.readline().strip()
        if not root:
            sys.exit("with_sim: the USB simulator did not start")
        env = dict(os.environ, UMOCKDEV_DIR=root, VORN_USB_SIM=os.path.join(root, "control"),
                   LD_PRELOAD=" ".join(preload + [os.environ.get("LD_PRELOAD", "")]).strip())
        status = subprocess.call(command, env=env)
    finally:
        sim.terminate()
        sim.wait(10)
    sys.exit(status)


if __name__ == "__main__":
    main()
