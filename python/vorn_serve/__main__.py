"""The `vorn-serve` command (see the package's docstring)."""
import argparse
import ipaddress
import signal
import sys

from vorn_bridge import naming, values
from vorn_bridge.explain import explain

DEFAULT_PORT = 7741
DEFAULT_MAX_CLIENTS = 8
# The exit status when the bridge went away for good (unplugged, hung up):
# whatever supervises vorn-serve starts it again.
EXIT_BRIDGE_GONE = 3

EPILOG = """\
The first line on stdout is the address it listens on (HOST:PORT); clients
open it with vorn.UARTInterface.get_device("socket://HOST:PORT", baud), or
`vorn --port socket://HOST:PORT`. Anyone who can connect drives the bridge:
listen on another address than 127.0.0.1 only on a network you trust, and use
SSH forwarding (ssh -L) or labgrid's proxy across others. Every client that
reads a CAN controller, a LIN bus or a UART port receives all it receives,
and the frames other clients send on it. SIGINT or SIGTERM stop it (status 0);
the bridge is released. A bridge that is gone for good (unplugged, its port
hung up) ends it with status %d.
""" % EXIT_BRIDGE_GONE


class ServeError(Exception):
    """A failure to report in one line, exit status 1."""


class BridgeGone(Exception):
    """The bridge went away for good while served."""


def beyond_loopback(address):
    """True when HOST:PORT (as the relay names it) is reachable from other machines."""
    host = address.rsplit(":", 1)[0].strip("[]")
    try:
        return not ipaddress.ip_address(host).is_loopback
    except ValueError:
        return True


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("expected a whole number from 1 up, not %r" % text)
    return int(text)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="vorn-serve", description="Serve one local vorn bridge to clients on TCP (socket://HOST:PORT).",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--usb", nargs="?", const="", metavar="N|SERIAL|index=N|serial=S",
                       help="the bridge on USB: the only one, the Nth (from 0) or the one with this serial")
    which.add_argument("--port", metavar="PATH", help="the bridge on this serial port")
    p.add_argument("--baud", type=positive, default=115200, metavar="N",
                   help="the serial port's rate (default 115200)")
    p.add_argument("--listen", type=values.listen_address, default=("127.0.0.1", DEFAULT_PORT), metavar="HOST:PORT",
                   help="where to listen (default 127.0.0.1:%d; port 0 picks a free one). Anyone who can "
                        "connect drives the bridge: another address only on a trusted network" % DEFAULT_PORT)
    p.add_argument("--max-clients", type=positive, default=DEFAULT_MAX_CLIENTS, metavar="N",
                   help="clients served at once (default %d); more are refused as busy" % DEFAULT_MAX_CLIENTS)
    return p.parse_args(argv)


def select_usb(bridges, selector):
    """The bridge that `--usb SELECTOR` names among `bridges` (each with
    .serial()), by the names every vorn tool takes: "" the only one, N,
    SERIAL, index=N or serial=S."""
    try:
        name = naming.parse("usb:" + selector if selector else "usb")
        listed = [naming.UsbBridge(n, naming.readable_serial(b), None, b) for n, b in enumerate(bridges)]
        return naming.select(name, listed).device
    except naming.BadName as e:
        raise ServeError(str(e)) from None


def open_bridge(args, relay_module):
    try:
        if args.port is not None:
            return relay_module.open_port(args.port, args.baud), args.port
        bridges = relay_module.usb_bridges()
        # The ones not chosen are released at once, for other programs.
        chosen = select_usb(bridges, args.usb)
        del bridges
        return chosen, chosen.identity
    except RuntimeError as e:
        name = args.port if args.port is not None else "usb"
        raise ServeError("%s: %s" % (name, explain(e, name, "log"))) from e


def serve(args):
    from vorn_serve import _relay

    bridge, name = open_bridge(args, _relay)
    host, port = args.listen
    try:
        relay = _relay.Relay(bridge, host, port, args.max_clients)
    except RuntimeError as e:
        raise ServeError(str(e)) from e

    def stop(signum, frame):
        relay.stop()

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, stop)
    print(relay.address, flush=True)
    print("vorn-serve: serving %s on %s for up to %d clients" % (name, relay.address, args.max_clients),
          file=sys.stderr, flush=True)
    if beyond_loopback(relay.address):
        print("vorn-serve: warning: listening on %s, beyond this machine: anyone who can reach it drives the "
              "bridge (no login, no encryption)" % relay.address, file=sys.stderr, flush=True)
    try:
        # Short waits, so that Python runs the signal handlers in between.
        while relay.wait(0.2):
            pass
    finally:
        relay.stop()
    if relay.gone:
        raise BridgeGone("the bridge %s is gone (%s): stopped" % (name, relay.gone))
    print("vorn-serve: stopped", file=sys.stderr, flush=True)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        serve(args)
    except ServeError as e:
        print("vorn-serve: %s" % e, file=sys.stderr)
        return 1
    except BridgeGone as e:
        print("vorn-serve: %s" % e, file=sys.stderr, flush=True)
        return EXIT_BRIDGE_GONE
    return 0


if __name__ == "__main__":
    sys.exit(main())
