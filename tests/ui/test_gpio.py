"""The GPIO tab, and several browser tabs on one bridge."""
from conftest import shot
from pagehelp import VORN_SIM_SERIAL, by, choose, connected, tab, wait_text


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
