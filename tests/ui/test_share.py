"""`vorn ui --share`: the page's bridge served by vorn-serve too, and a
program beside the page (python-can's logger) on it."""
import re
import subprocess
import sys
import time

import pytest

from conftest import shot
from pagehelp import connected, tab, wait_text


def test_a_shared_page_and_can_logger_beside_it_each_see_every_frame(serve, open_page, sim):
    _, page = connected(serve, open_page, sim, "--share", "127.0.0.1:0")
    address = wait_text(page, "shared", r"^shared at socket://127\.0\.0\.1:\d+$").split()[-1]
    tab(page, "can")
    wait_text(page, "can-count", "frames received: 0, sent: 0$")
    logger = subprocess.Popen([sys.executable, "-u", "-m", "can.logger", "-i", "vorn", "-c", address],
                              stdout=subprocess.PIPE, text=True)
    try:
        for line in logger.stdout:
            if line.startswith("Connected"):
                break
        count = 200
        for n in range(count):
            sim.can_inject(0, 0x123, n.to_bytes(4, "little"))
            time.sleep(0.002)
        wait_text(page, "can-count", "frames received: %d, sent: 0$" % count)
        logged = []
        for line in logger.stdout:
            m = re.search(r"ID:\s+123\s.*DL:\s+4\s+((?:[0-9a-f]{2} ){4})", line)
            if m:
                logged.append(int.from_bytes(bytes.fromhex(m[1]), "little"))
            if len(logged) == count:
                break
        assert logged == list(range(count))
    finally:
        logger.terminate()
        logger.communicate(timeout=30)
    shot(page, "can-shared")


@pytest.mark.parametrize("bridge, message", [
    (["--port", "socket://127.0.0.1:9"], "socket://127.0.0.1:9 is served already"),
    (["--port", "/nonexistent/tty"], "cannot share the bridge: vorn-serve exited with 1"),
])
def test_share_refuses_what_it_cannot_serve(bridge, message):
    run = subprocess.run([sys.executable, "-m", "vorn_cli", "ui", "--no-browser", "--listen", "127.0.0.1:0",
                          "--share", "127.0.0.1:0", *bridge], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and message in run.stderr and run.stdout == ""
