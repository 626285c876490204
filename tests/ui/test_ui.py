"""The page of `vorn ui` driven in headless chromium against vorn-sim."""
import re
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from playwright.sync_api import TimeoutError as PlaywrightTimeout

from conftest import shot
from vorn_cli.ui.session import CAN_KEEP

VORN_SIM_SERIAL = "VORN-SIM-0001"
I2C, CAN = 2, 1


def by(page, name):
    return page.locator('[data-test="%s"]' % name)


def tab(page, name):
    by(page, "tab-" + name).click()


def fill(page, name, text):
    # Quasar puts the attribute on the <input> itself for some fields.
    page.locator('input[data-test="{0}"], [data-test="{0}"] input'.format(name)).fill(text)


def choose(page, name, option):
    by(page, name).click()
    page.get_by_role("option", name=option, exact=True).click()


def wait_text(page, name, pattern, timeout=40.0):
    """Waits until the element's text matches; fails showing what it said."""
    deadline = time.monotonic() + timeout
    text = None
    while time.monotonic() < deadline:
        try:
            text = by(page, name).first.inner_text(timeout=2000)
        except PlaywrightTimeout:         # not there (yet)
            continue
        if re.search(pattern, text):
            return text
        page.wait_for_timeout(100)
    shot(page, "failed-" + name)
    raise AssertionError("%s: %r never matched %r" % (name, text, pattern))


def connected(serve, open_page, sim, *args):
    server = serve("--port", sim.port, "--listen", "127.0.0.1:0", *args)
    page = open_page(server.url)
    wait_text(page, "status", VORN_SIM_SERIAL)
    return server, page


def test_connect_by_port_and_a_port_another_program_holds(serve, open_page, sim):
    import vorn

    server = serve("--listen", "127.0.0.1:0")
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", server.url)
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


def test_search_lists_the_bridges_vorn_list_finds(serve, open_page, sim):
    server = serve("--listen", "127.0.0.1:0", env={"VORN_PORTS": sim.port})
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


def test_gpio_output_read_on_the_input_wired_to_it(serve, open_page, sim):
    sim.set(gpio_wires=[[0, 1]])
    _, page = connected(serve, open_page, sim)
    tab(page, "gpio")
    wait_text(page, "gpio-level-1", "low")
    choose(page, "gpio-dir-0", "OUTPUT")
    by(page, "gpio-out-0").click()
    wait_text(page, "gpio-level-1", "HIGH")
    assert sim.state()["gpio"][0] == {"dir": 1, "pull": 0, "latch": True, "level": 1}
    by(page, "gpio-out-0").click()
    wait_text(page, "gpio-level-1", "low")
    by(page, "gpio-out-0").click()
    wait_text(page, "gpio-level-1", "HIGH")
    shot(page, "gpio")


def test_a_second_tab_shows_the_same_bridge(serve, open_page, sim):
    server, first = connected(serve, open_page, sim)
    second = open_page(server.url)
    wait_text(second, "status", VORN_SIM_SERIAL)
    for page in (first, second):
        tab(page, "gpio")
    choose(first, "gpio-dir-2", "OUTPUT")
    by(first, "gpio-out-2").click()
    wait_text(second, "gpio-level-2", "HIGH")
    assert "q-toggle__inner--truthy" in by(second, "gpio-out-2").inner_html()
    # The second tab only showed the change: the bridge got one write.
    writes = [f for f in sim.requests() if f[:2] == b"\x03\x00" and f[4:6] == b"\x01\x00"]
    assert len(writes) == 1


def test_dac_set_and_the_adc_plot_reaches_it(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "analog")
    wait_text(page, "adc-value-0", r"ADC 0: 0$")
    fill(page, "dac-value-0", "1234")
    by(page, "dac-set-0").click()
    wait_text(page, "adc-value-0", r"ADC 0: 1234$")
    # The plot's newest point, as the page's chart holds it (NiceGUI keeps the
    # ECharts instance on its Vue component).
    page.wait_for_function(
        """() => { const el = document.querySelector('[data-test="adc-chart"]');
                   const chart = el && getElement(el) && getElement(el).chart;
                   const series = chart ? chart.getOption().series : [];
                   const data = series.length ? series[0].data : [];
                   return data.length > 0 && data[data.length - 1][1] === 1234; }""")
    with page.expect_download() as download:
        by(page, "adc-csv").click()
    with open(download.value.path()) as f:
        text = f.read()
    assert text.splitlines()[0] == "time,channel,raw" and text.rstrip().endswith(",0,1234")
    shot(page, "analog")


def test_i2c_scan_finds_the_eeprom_and_reads_it(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "i2c")
    by(page, "i2c-scan").click()
    assert wait_text(page, "i2c-found", "found") == "found: 0x50"
    fill(page, "i2c-data", "10 de ad be ef")
    by(page, "i2c-write").click()
    wait_text(page, "i2c-result", "wrote 5 bytes")
    fill(page, "i2c-data", "10")
    fill(page, "i2c-len", "4")
    by(page, "i2c-transceive").click()
    wait_text(page, "i2c-result", "^de ad be ef$")
    shot(page, "i2c")


def test_can_trace_counts_every_frame_and_a_sent_frame_loops_back(serve, open_page, sim_1khz):
    sim = sim_1khz
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    wait_text(page, "can-count", r"frames received: [1-9]\d{3,}")
    # LOOPBACK takes no frames from the bus: the traffic stops arriving.
    choose(page, "can-mode", "LOOPBACK")
    by(page, "can-set-mode").click()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        state = sim.state()["can"]
        if state[0]["mode"] == 1 and all(c["pending"] == 0 for c in state):
            break
        time.sleep(0.1)
    page.wait_for_timeout(500)
    handed_out = sum(c["received"] - c["pending"] for c in sim.state()["can"])
    shown = wait_text(page, "can-count", r"frames received: \d+")
    assert shown == "frames received: %d" % handed_out
    # Quasar's virtual scroll pads the table with rows of its own.
    rows = by(page, "can-table").locator("tbody tr:not(.q-virtual-scroll__padding)")
    assert 0 < rows.count() <= 100
    fill(page, "can-id", "7a5")
    fill(page, "can-data", "de ad be ef")
    by(page, "can-send").click()
    wait_text(page, "can-count", "frames received: %d" % (handed_out + 1))
    looped = rows.filter(has_text="7A5")
    looped.first.wait_for()
    assert "de ad be ef" in looped.first.inner_text()
    wait_text(page, "can-state", r"^CAN 0: error active, .*\nCAN 1: error active, ")
    with page.expect_download() as download:
        by(page, "can-save").click()
    with open(download.value.path()) as f:
        log = f.read()
    # The log holds the frames kept: the newest CAN_KEEP.
    assert "7A5             Rx   d 4 DE AD BE EF" in log
    assert log.count(" Rx ") == min(handed_out + 1, CAN_KEEP)
    shot(page, "can")


def test_can_periodic_send_every_frame_looped_back(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "can")
    choose(page, "can-mode", "LOOPBACK")
    by(page, "can-set-mode").click()
    fill(page, "can-period", "20")
    by(page, "can-periodic-start").click()
    wait_text(page, "can-periodic", r"sending: ([5-9]|\d\d+) sent")
    by(page, "can-periodic-stop").click()
    sent = int(wait_text(page, "can-periodic", r"stopped: \d+ sent").split()[1])
    wait_text(page, "can-count", "frames received: %d$" % sent)


@pytest.fixture
def sim_1khz():
    from vorn_sim.testing import SimProcess
    with SimProcess(can_traffic=0.001) as s:
        yield s


def test_a_silent_i2c_leaves_the_other_panels_working(serve, open_page, sim):
    sim.set(gpio_wires=[[0, 1]])
    _, page = connected(serve, open_page, sim)
    sim.fault("drop", periph_id=I2C, count=0)
    tab(page, "i2c")
    by(page, "i2c-read").click()
    wait_text(page, "i2c-working", "working")
    error = wait_text(page, "i2c-error", "UART timeout")
    assert "Traceback" not in error
    shot(page, "fault")
    tab(page, "gpio")
    choose(page, "gpio-dir-0", "OUTPUT")
    by(page, "gpio-out-0").click()
    wait_text(page, "gpio-level-1", "HIGH")
    assert by(page, "gpio-error").inner_text() == ""
    by(page, "trace-pane").click()
    wait_text(page, "trace", r"I2C\[0\] read \[50 00 04 00\] -> error: UART timeout")


def test_spi_uart_and_lin(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "spi")
    fill(page, "spi-data", "9f 01 02")
    by(page, "spi-transceive").click()
    wait_text(page, "spi-result", "in: 9f 01 02")
    shot(page, "spi")
    tab(page, "uart")
    fill(page, "uart-send-text", "hello bridge")
    by(page, "uart-send").click()
    wait_text(page, "uart-rx", "hello bridge")
    sim.uart_inject(0, b"from outside\r\n")
    wait_text(page, "uart-rx", "from outside")
    shot(page, "uart")
    tab(page, "lin")
    fill(page, "lin-id", "0x21")
    fill(page, "lin-data", "01 02")
    by(page, "lin-send").click()
    wait_text(page, "lin-result", "sent")
    shot(page, "lin")
    by(page, "trace-pane").click()
    trace = wait_text(page, "trace", r"LIN\[0\] write")
    assert re.search(r"SPI\[0\] transceive \[9f 01 02\] -> \[9f 01 02\] \(\d+\.\d+ ms\)", trace)
    shot(page, "trace")


def test_beyond_loopback_every_request_needs_the_token(serve, open_page, sim):
    server = serve("--port", sim.port, "--listen", "127.0.0.2:0")
    m = re.fullmatch(r"http://127\.0\.0\.2:(\d+)/\?token=([\w-]{20,})", server.url)
    assert m, server.url
    bare = "http://127.0.0.2:%s/" % m.group(1)
    for url in (bare, bare + "?token=wrong", bare + "_nicegui/4.2.0/static/nicegui.css"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=10)
        assert refused.value.code == 403, url
    with urllib.request.urlopen(server.url, timeout=10) as ok:
        assert ok.status == 200
    page = open_page(server.url)
    wait_text(page, "status", VORN_SIM_SERIAL)
    # The page's own websocket got through too: a call answers.
    tab(page, "i2c")
    by(page, "i2c-scan").click()
    wait_text(page, "i2c-found", "0x50")


def test_listen_address_taken_or_malformed():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for listen, message in (("127.0.0.1:%d" % port, "cannot listen on 127.0.0.1:%d" % port),
                                ("localhost", "expected HOST:PORT")):
            run = subprocess.run([sys.executable, "-m", "vorn_cli", "ui", "--no-browser",
                                  "--listen", listen], capture_output=True, text=True, timeout=60)
            assert run.returncode in (1, 2) and message in run.stderr and run.stdout == ""


def test_a_shared_page_and_can_logger_beside_it_each_see_every_frame(serve, open_page, sim):
    _, page = connected(serve, open_page, sim, "--share", "127.0.0.1:0")
    address = wait_text(page, "shared", r"^shared at socket://127\.0\.0\.1:\d+$").split()[-1]
    tab(page, "can")
    wait_text(page, "can-count", "frames received: 0$")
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
        wait_text(page, "can-count", "frames received: %d$" % count)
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
