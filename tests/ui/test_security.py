"""Who may drive `vorn ui`: forged hosts, foreign origins, missing and wrong
tokens, over raw HTTP, raw websockets and from another page in chromium."""
import http.client
import http.server
import re
import threading
import urllib.error
import urllib.parse
import urllib.request

import nicegui
import pytest
import websockets.exceptions
from websockets.sync.client import connect as ws_connect

from conftest import UiServer
from pagehelp import VORN_SIM_SERIAL, by, tab, wait_text

SOCKET_IO = "/_nicegui_ws/socket.io/?EIO=4&transport=websocket"
ASSET = "/_nicegui/%s/static/nicegui.css" % nicegui.__version__


class Ui:
    """One `vorn ui` on loopback and what its URL holds."""

    def __init__(self, server):
        self.server = server
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([\w-]{20,})", server.url)
        assert m, server.url
        self.port, self.token = int(m.group(1)), m.group(2)
        self.host = "127.0.0.1:%d" % self.port
        answer = self.get("/?token=" + self.token)
        assert answer.status == 303, answer.status
        self.set_cookie = answer.getheader("set-cookie")
        self.cookie = self.set_cookie.split(";")[0]

    def get(self, path, headers=None, method="GET", body=b""):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.putrequest(method, path, skip_host=True)
            for name, value in dict({"Host": self.host}, **(headers or {})).items():
                conn.putheader(name, value)
            if body:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body or None)
            answer = conn.getresponse()
            answer.body = answer.read()
            return answer
        finally:
            conn.close()


@pytest.fixture(scope="module")
def ui(sim_module):
    server = UiServer("--port", sim_module.port, "--listen", "127.0.0.1:0")
    try:
        yield Ui(server)
    finally:
        server.stop()
    # The token is printed once, in the URL, and nowhere else.
    assert server.token_free(), server.stderr
    assert "Traceback" not in server.stderr, server.stderr


@pytest.fixture(scope="module")
def sim_module():
    from vorn_sim.testing import SimProcess
    with SimProcess() as s:
        yield s


# (what, path, headers, status); TOKEN, COOKIE and PORT are filled in.
REQUESTS = [
    ("no token", "/", {}, 403),
    ("no token, an asset", ASSET, {}, 403),
    ("a wrong token", "/?token=wrong", {}, 403),
    ("a non-ASCII token", "/?token=%C3%A9", {}, 403),
    ("a token that is not UTF-8", "/?token=%FF%FE", {}, 403),
    ("a wrong cookie", "/", {"Cookie": "vorn_ui_PORT=TOKEN"}, 403),
    ("a non-ASCII cookie", "/", {"Cookie": "vorn_ui_PORT=\xe9\xe9"}, 403),
    ("a forged Host (DNS rebinding)", "/?token=TOKEN",
     {"Host": "rebind.attacker.example:PORT"}, 403),
    ("a forged Host, with the cookie", ASSET,
     {"Host": "rebind.attacker.example:PORT", "Cookie": "COOKIE"}, 403),
    ("the Host of another port", "/", {"Host": "127.0.0.1:1", "Cookie": "COOKIE"}, 403),
    ("no Host", "/", {"Host": "", "Cookie": "COOKIE"}, 403),
    ("a foreign Origin", "/?token=TOKEN", {"Origin": "http://attacker.example"}, 403),
    ("the Origin of another port", "/", {"Origin": "http://127.0.0.1:1", "Cookie": "COOKIE"},
     403),
    ("a page of the same site", "/", {"Sec-Fetch-Site": "same-site", "Cookie": "COOKIE"}, 403),
    ("a page of another site", "/", {"Sec-Fetch-Site": "cross-site", "Cookie": "COOKIE"}, 403),
    ("the token", "/?token=TOKEN", {}, 303),
    ("the cookie", "/", {"Cookie": "COOKIE"}, 200),
    ("the cookie, an asset", ASSET, {"Cookie": "COOKIE"}, 200),
    ("the cookie, its own Origin", "/", {"Cookie": "COOKIE", "Origin": "http://127.0.0.1:PORT",
                                         "Sec-Fetch-Site": "same-origin"}, 200),
    ("localhost", "/", {"Host": "localhost:PORT", "Cookie": "COOKIE"}, 200),
    ("[::1]", "/", {"Host": "[::1]:PORT", "Cookie": "COOKIE"}, 200),
]


def _fill(ui, text):
    return text.replace("TOKEN", ui.token).replace("COOKIE", ui.cookie).replace(
        "PORT", str(ui.port))


@pytest.mark.parametrize("what,path,headers,status", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_http_requests(ui, what, path, headers, status):
    answer = ui.get(_fill(ui, path), {k: _fill(ui, v) for k, v in headers.items()})
    assert answer.status == status, answer.body[:300]
    # Whatever the answer, no other page may frame it.
    assert answer.getheader("x-frame-options") == "DENY"
    assert answer.getheader("content-security-policy") == "frame-ancestors 'none'"
    if status == 403:
        assert answer.body.startswith(b"403 Forbidden") and b"Traceback" not in answer.body


@pytest.mark.parametrize("what,headers", [
    ("no cookie", {}),
    ("a foreign Origin", {"Cookie": "COOKIE", "Origin": "http://attacker.example"}),
    ("a page of the same site", {"Cookie": "COOKIE", "Sec-Fetch-Site": "same-site"}),
])
def test_a_file_reaches_the_page_only_from_the_page(ui, what, headers):
    """The CAN tab's file picker posts a database to the server: nobody else may."""
    body = (b'--b\r\nContent-Disposition: form-data; name="file"; filename="x.dbc"\r\n'
            b'Content-Type: application/octet-stream\r\n\r\nVERSION ""\r\n--b--\r\n')
    answer = ui.get("/_nicegui/client/0/upload/1", dict(
        {k: _fill(ui, v) for k, v in headers.items()},
        **{"Content-Type": "multipart/form-data; boundary=b"}), method="POST", body=body)
    assert answer.status == 403 and answer.body.startswith(b"403 Forbidden")


def test_the_token_becomes_a_cookie_and_leaves_the_url(ui):
    answer = ui.get("/?token=%s&x=1" % ui.token)
    assert answer.status == 303
    assert answer.getheader("location") == "/?x=1"
    flags = [f.strip() for f in ui.set_cookie.split(";")[1:]]
    assert flags == ["Path=/", "HttpOnly", "SameSite=Strict"]
    # The cookie holds a value derived from the token, not the token.
    assert ui.token not in ui.cookie and ui.cookie.startswith("vorn_ui_%d=" % ui.port)


# (what, cookie, origin, opens)
WEBSOCKETS = [
    ("no cookie", None, "http://127.0.0.1:PORT", False),
    ("a wrong cookie", "vorn_ui_PORT=0000", "http://127.0.0.1:PORT", False),
    ("a non-ASCII cookie", "vorn_ui_PORT=\xe9", "http://127.0.0.1:PORT", False),
    ("a foreign Origin", "COOKIE", "http://attacker.example", False),
    ("the Origin of another port", "COOKIE", "http://127.0.0.1:1", False),
    ("the cookie and its own Origin", "COOKIE", "http://127.0.0.1:PORT", True),
]


@pytest.mark.parametrize("what,cookie,origin,opens", WEBSOCKETS, ids=[w[0] for w in WEBSOCKETS])
def test_websockets(ui, what, cookie, origin, opens):
    headers = {"Cookie": _fill(ui, cookie)} if cookie else {}
    url = "ws://%s%s" % (ui.host, SOCKET_IO)
    if opens:
        with ws_connect(url, origin=_fill(ui, origin), additional_headers=headers,
                        proxy=None) as ws:
            assert ws.recv(timeout=10).startswith("0{")     # engine.io's open packet
        return
    # Closed before it is accepted: the server answers the handshake 403.
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        ws_connect(url, origin=_fill(ui, origin), additional_headers=headers, proxy=None)
    assert refused.value.response.status_code == 403


ATTACK = """<!doctype html><title>elsewhere</title><script>
window.results = {};
const ui = "http://127.0.0.1:UIPORT";
fetch(ui + "/_nicegui_ws/socket.io/?EIO=4&transport=polling", {credentials: "include"})
  .then(r => r.text()).then(t => results.fetch = "read: " + t, e => results.fetch = "failed");
const ws = new WebSocket("ws://127.0.0.1:UIPORT/_nicegui_ws/socket.io/?EIO=4&transport=websocket");
ws.onopen = () => { results.ws = "open"; ws.send("40"); };
ws.onerror = () => { if (!results.ws) results.ws = "failed"; };
</script>"""


@pytest.fixture
def other_origin():
    """A page served from another port of 127.0.0.1; .start(html) returns its URL."""
    servers = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = self.server.html.encode()
            self.send_response(200)
            self.send_header("content-type", "text/html")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def start(html):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.html = html
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return "http://127.0.0.1:%d/" % server.server_address[1]

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def test_a_page_of_another_local_origin_cannot_reach_the_ui(serve, browser, sim, other_origin):
    server = serve("--port", sim.port, "--listen", "127.0.0.1:0")
    port = urllib.parse.urlsplit(server.url).port
    before = sim.state()["gpio"]
    # The same browser has the page open, so it holds the cookie.
    context = browser.new_context()
    try:
        page = context.new_page()
        page.goto(server.url)
        wait_text(page, "status", VORN_SIM_SERIAL)
        attacker = context.new_page()
        attacker.goto(other_origin(ATTACK.replace("UIPORT", str(port))))
        attacker.wait_for_function("() => results.fetch && results.ws", timeout=20000)
        results = attacker.evaluate("results")
    finally:
        context.close()
    assert results == {"fetch": "failed", "ws": "failed"}
    assert sim.state()["gpio"] == before


def test_beyond_loopback_every_request_needs_the_token(serve, open_page, sim):
    server = serve("--port", sim.port, "--listen", "127.0.0.2:0")
    m = re.fullmatch(r"http://127\.0\.0\.2:(\d+)/\?token=([\w-]{20,})", server.url)
    assert m, server.url
    bare = "http://127.0.0.2:%s/" % m.group(1)
    for url in (bare, bare + "?token=wrong", bare + ASSET[1:]):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=10)
        refused.value.close()
        assert refused.value.code == 403, url
    # The token's answer sets the cookie and sends the browser on without it.
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor())
    with opener.open(server.url, timeout=10) as ok:
        assert ok.status == 200 and ok.url == bare
    page = open_page(server.url)
    wait_text(page, "status", VORN_SIM_SERIAL)
    # The page's own websocket got through too: a call answers.
    tab(page, "i2c")
    by(page, "i2c-scan").click()
    wait_text(page, "i2c-found", "0x50")
