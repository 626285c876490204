"""A client of a served bridge that reads one CAN controller, for the tests of
shared receiving (test_remote_share.py), in a thread or as a process:

    python share_reader.py socket://HOST:PORT COUNT

reads once (from then on it receives), prints "ready", then reads until it
has COUNT frames or 30 s have passed, and prints them as JSON [[id, hex], ...].
"""
import json
import sys
import time

import vorn


def read_frames(dev, count, idx=0, timeout=30.0, pause=0.0005):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frame = dev.can_read(idx)
        if frame is None:
            time.sleep(pause)
        else:
            frames.append([frame.id, bytes(frame.data).hex()])
    return frames


if __name__ == "__main__":
    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    dev.can_read(0)
    print("ready", flush=True)
    print(json.dumps(read_frames(dev, int(sys.argv[2]))), flush=True)
