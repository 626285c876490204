"""`python -m vorn_cli.probe PORT BAUD`: one port's probe as a JSON line, run
in a process of its own so that several ports are probed at once."""
import json
import sys

from .device import probe_port

if __name__ == "__main__":
    print(json.dumps(probe_port(sys.argv[1], int(sys.argv[2]))))
