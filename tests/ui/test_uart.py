"""The UART tab: a terminal on the port."""
from conftest import shot
from pagehelp import by, connected, fill, tab, wait_text


def test_uart_sends_a_line_and_shows_what_arrives(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "uart")
    fill(page, "uart-send-text", "hello bridge")
    by(page, "uart-send").click()
    wait_text(page, "uart-rx", "hello bridge")
    sim.uart_inject(0, b"from outside\r\n")
    wait_text(page, "uart-rx", "from outside")
    shot(page, "uart")
