"""The SPI tab, and the byte fields every panel has."""
from byte_words import BAD_BYTE_WORDS, BYTE_WORDS
from conftest import shot
from pagehelp import by, connected, fill, refused, tab, wait_text


def test_byte_fields_read_every_digit_as_hex(serve, open_page, sim):
    # The same words as the command's; SPI sends them back as they went.
    _, page = connected(serve, open_page, sim)
    tab(page, "spi")
    for words, sent in BYTE_WORDS:
        fill(page, "spi-data", words)
        by(page, "spi-transceive").click()
        wait_text(page, "spi-result", "^in: %s$" % " ".join("%02x" % b for b in sent))
    shot(page, "spi")
    sent_before = len(sim.requests())
    for words, says in BAD_BYTE_WORDS:
        refused(page, "spi-data", words, says)
        by(page, "spi-transceive").click()
    page.wait_for_timeout(500)
    assert not [f for f in sim.requests()[sent_before:] if f[0] == 7]
