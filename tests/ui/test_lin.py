"""The LIN tab: a frame sent, and the status saying what failed."""
from conftest import shot
from pagehelp import by, connected, fill, refused, tab, wait_text


def test_lin_send_and_a_status_that_says_what_failed(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "lin")
    fill(page, "lin-id", "0x21")
    fill(page, "lin-data", "01 02")
    by(page, "lin-send").click()
    wait_text(page, "lin-result", "sent")
    by(page, "lin-status").click()
    wait_text(page, "lin-result", r"^last frame 0x21: ok$")
    # Nothing answers id 0x22: the virtual bridge's status word says so.
    fill(page, "lin-id", "0x22")
    by(page, "lin-receive").click()
    wait_text(page, "lin-result", "no frame")
    by(page, "lin-status").click()
    wait_text(page, "lin-result", r"^last frame 0x22: failed \(status word 0x0001; if this "
              r"pseudo-terminal is vorn-sim's: no response\)$")
    shot(page, "lin")
    refused(page, "lin-data", "01 02 03 04 05 06 07 08 09", "at most 8 bytes, not 9")
