"""The Connect tab and the command that serves the page."""
import os
import re
import socket
import subprocess
import sys

import pytest

from conftest import shot
from pagehelp import VORN_SIM_SERIAL, by, fill, tab, wait_text


def test_connect_by_port_and_a_port_another_program_holds(serve, open_page, sim):
    import vorn

    server = serve("--listen", "127.0.0.1:0")
    page = open_page(server.url)
    wait_text(page, "status", "not connected")
    holder = vorn.UARTInterface.get_device(sim.port, 115200)
    fill(page, "connect-target", sim.port)
    by(page, "connect-button").click()
    error = wait_text(page, "connect-error", "couldn't open COM port")
    assert "no other program has the port open" in error and "Traceback" not in error
    del holder
    by(page, "connect-button").click()
    wait_text(page, "status", VORN_SIM_SERIAL)
    info = wait_text(page, "info", "GPIO")
    assert sim.port in info and "512 bytes" in info
    assert by(page, "connect-error").inner_text() == ""
    shot(page, "connect")


def test_a_socket_bridge_nobody_serves_is_explained_as_such(serve, open_page):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = serve("--listen", "127.0.0.1:0")
    page = open_page(server.url)
    fill(page, "connect-target", "socket://127.0.0.1:%d" % port)
    by(page, "connect-button").click()
    error = wait_text(page, "connect-error", "is vorn-serve running at that address")
    assert "dialout" not in error and "Connection refused" in error


@pytest.mark.parametrize("how", ["--sim", "button"])
def test_a_virtual_bridge_of_the_pages_own(serve, open_page, how):
    # Its vorn-sim ends with the page: the serve fixture finds nothing left
    # in vorn ui's process group.
    server = serve("--listen", "127.0.0.1:0", *(["--sim"] if how == "--sim" else []))
    page = open_page(server.url)
    if how == "button":
        wait_text(page, "status", "not connected")
        by(page, "connect-sim").click()
    wait_text(page, "status", VORN_SIM_SERIAL)
    wait_text(page, "info", "GPIO")
    tab(page, "i2c")
    by(page, "i2c-scan").click()
    assert wait_text(page, "i2c-found", "found") == "found: 0x50"


@pytest.fixture
def silent_port():
    """A pty nobody answers on: probing it takes the bridge's 2 s deadline,
    so a search lasts long enough for the page to show it at work."""
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


def test_search_lists_the_bridges_vorn_list_finds(serve, open_page, sim, silent_port):
    server = serve("--listen", "127.0.0.1:0", env={"VORN_PORTS": sim.port + ":" + silent_port})
    page = open_page(server.url)
    by(page, "search").click()
    found = page.locator('[data-test="found"]', has_text=sim.port)
    assert VORN_SIM_SERIAL in found.inner_text()
    found.get_by_role("button", name="Connect", exact=True).click()
    wait_text(page, "status", VORN_SIM_SERIAL)
    # Once connected, a new search still shows the panel at work, then done.
    working = page.locator('[data-test="connect-working"]')
    by(page, "search").click()
    working.wait_for(state="visible")
    working.wait_for(state="hidden")


def _ui(*args):
    return subprocess.run([sys.executable, "-m", "vorn_cli", *args], capture_output=True,
                          text=True, timeout=60)


def test_listen_address_taken_or_malformed():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for listen, message in (("127.0.0.1:%d" % port, "cannot listen on 127.0.0.1:%d" % port),
                                ("localhost", "expected HOST:PORT")):
            run = _ui("ui", "--no-browser", "--listen", listen)
            assert run.returncode in (1, 2) and message in run.stderr and run.stdout == ""


@pytest.mark.parametrize("args,says", [
    (["ui", "--json"], "unrecognized arguments: --json"),
    (["--json", "ui"], "--json means nothing to the page"),
    (["ui", "--trace"], "unrecognized arguments: --trace"),
])
def test_options_that_mean_nothing_to_the_page_are_refused(args, says):
    run = _ui(*args, "--no-browser")
    assert run.returncode == 2 and says in run.stderr and run.stdout == ""


def test_help_offers_only_the_pages_options():
    shown = set(re.findall(r"^  (?:-\w, )?(--[a-z-]+)", _ui("ui", "--help").stdout, re.M))
    assert shown == {"--help", "--port", "--baud", "--usb", "--sim", "--verbose", "--listen",
                     "--no-browser", "--share", "--dbc", "--log-dir"}
