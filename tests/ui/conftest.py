"""`vorn ui` in a real browser: Debian's chromium driven by Playwright (no
browser download), the page served by the real command in its own process,
against virtual bridges (vorn-sim). Screenshots of each panel go to
build/ui-shots/ for the docs."""
import os
import shutil
import signal
import subprocess
import sys
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from vorn_sim.testing import SimError, SimProcess, first_line

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHOTS = os.path.join(ROOT, "build", "ui-shots")
CHROMIUM = os.environ.get("VORN_CHROMIUM", shutil.which("chromium") or "/usr/bin/chromium")
URL_LIMIT = 30.0


class UiServer:
    """`vorn ui ... --no-browser` in its own process group; .url is the first
    line it printed."""

    def __init__(self, *args, env=None):
        # As a user runs it: NiceGUI takes PYTEST_CURRENT_TEST for its own test mode.
        env = {k: v for k, v in dict(os.environ, **(env or {})).items()
               if k != "PYTEST_CURRENT_TEST"}
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "vorn_cli", "ui", "--no-browser", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
        try:
            # stderr is read whole by stop(), for the message below.
            self.url = first_line(self.proc, "vorn ui", "URL", lambda: "", SimError, URL_LIMIT)
        except SimError as e:
            self.stop()
            raise AssertionError("%s\n%s" % (e, self.stderr)) from None

    def stop(self):
        """Ctrl-C, as a user stops it; returns the exit status."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.stderr = self.proc.stderr.read().decode(errors="replace")
        self.stdout = self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    stderr = stdout = ""

    def token_free(self):
        """Whether the token shows nowhere but in the URL printed first."""
        token = parse_qs(urlsplit(self.url).query).get("token", [""])[0]
        return bool(token) and token not in self.stderr and token not in self.stdout


@pytest.fixture
def sim():
    with SimProcess() as s:
        yield s


@pytest.fixture
def serve():
    """serve(*args) starts `vorn ui`; each is stopped after the test, which
    fails if one exited badly or left its worker behind."""
    started = []

    def start(*args, env=None):
        server = UiServer(*args, env=env)
        started.append(server)
        return server

    yield start
    problems = []
    for server in started:
        status = server.stop()
        if status not in (0, -signal.SIGINT):
            problems.append("vorn ui exited with %s: %s" % (status, server.stderr))
        if "Traceback" in server.stderr:
            problems.append("vorn ui printed a traceback:\n" + server.stderr)
        # Its helpers (worker, multiprocessing's resource tracker) see the
        # server gone and end within moments.
        deadline = time.monotonic() + 10
        while True:
            leftover = subprocess.run(["pgrep", "-g", str(server.proc.pid)],
                                      capture_output=True, text=True).stdout.split()
            if not leftover or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if leftover:
            problems.append("processes left in vorn ui's group: %s" % leftover)
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture(scope="session")
def browser():
    from playwright.sync_api import sync_playwright

    if not os.path.exists(CHROMIUM):
        pytest.fail("no chromium at %s (scripts/setup.sh test installs it)" % CHROMIUM)
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                              args=["--no-sandbox", "--disable-gpu"])
        yield b
        b.close()


@pytest.fixture
def open_page(browser):
    """open_page(url) is a fresh browser tab on the page, closed after the test."""
    contexts = []

    def start(url):
        context = browser.new_context(viewport={"width": 1280, "height": 900})
        contexts.append(context)
        page = context.new_page()
        page.set_default_timeout(40000)
        page.goto(url)
        return page

    yield start
    for context in contexts:
        context.close()


def shot(page, name):
    """Keeps a screenshot of the page for the docs (build/ui-shots/NAME.png)."""
    os.makedirs(SHOTS, exist_ok=True)
    # The header stays at the top of a whole-page picture, not across its middle.
    page.add_style_tag(content=".q-header { position: absolute !important; }")
    page.screenshot(path=os.path.join(SHOTS, name + ".png"), full_page=True)
