"""Finding and driving the page's elements, for every panel's tests."""
import re
import time

from playwright.sync_api import TimeoutError as PlaywrightTimeout

from conftest import shot

VORN_SIM_SERIAL = "VORN-SIM-0001"


def by(page, name):
    return page.locator('[data-test="%s"]' % name)


def tab(page, name):
    by(page, "tab-" + name).click()


def field(page, name):
    # Quasar puts the attribute on the <input> itself for some fields.
    return page.locator('input[data-test="{0}"], [data-test="{0}"] input'.format(name))


def fill(page, name, text):
    field(page, name).fill(text)


def field_error(page, name):
    """The reason shown under a field that refused what it holds."""
    return page.locator('.q-field:has([data-test="{0}"]) .q-field__messages, '
                        '.q-field[data-test="{0}"] .q-field__messages'.format(name))


def choose(page, name, option):
    by(page, name).click()
    page.get_by_role("option", name=option, exact=True).click()


def wait_text(page, name, pattern, timeout=40.0, locator=None):
    """Waits until the element's text matches; fails showing what it said."""
    deadline = time.monotonic() + timeout
    text = None
    element = locator if locator is not None else by(page, name)
    while time.monotonic() < deadline:
        try:
            text = element.first.inner_text(timeout=2000)
        except PlaywrightTimeout:         # not there (yet)
            continue
        if re.search(pattern, text):
            return text
        page.wait_for_timeout(100)
    shot(page, "failed-" + name)
    raise AssertionError("%s: %r never matched %r" % (name, text, pattern))


def refused(page, name, text, says):
    """Types `text` into a field that refuses it: the reason shows under the
    field, which keeps what was typed."""
    fill(page, name, text)
    wait_text(page, name + "-reason", re.escape(says), locator=field_error(page, name))
    assert field(page, name).input_value() == text


def connected(serve, open_page, sim, *args):
    server = serve("--port", sim.port, "--listen", "127.0.0.1:0", *args)
    page = open_page(server.url)
    wait_text(page, "status", VORN_SIM_SERIAL)
    return server, page
