"""`vorn ui`: a control center for one bridge in the browser (NiceGUI).

The web server (this process) never talks to the device: a worker process
owns the bridge (vorn_cli.ui.worker), the server keeps what the page shows
(vorn_cli.ui.session), and every browser tab draws it (vorn_cli.ui.page).
Needs the `ui` extra: pip install 'vorn[ui]'.
"""
import atexit
import hmac
import secrets
import socket
import sys
from http.cookies import SimpleCookie
from urllib.parse import parse_qs

from ..device import CliError

# A tab whose connection dropped for less than this gets its page back as it
# was, not a reloaded one.
RECONNECT = 30.0
# Hosts reached only from this machine by default; anything else gets a token.
LOCAL_HOSTS = ("127.0.0.1", "localhost", "::1")


class TokenGate:
    """Every request presents the token, in the URL (?token=) or in the
    cookie the first such request sets; any other gets 403, as notebook
    servers do. Pure ASGI, so the page's websocket is checked too."""

    def __init__(self, app, token, cookie):
        self.app = app
        self.token = token
        self.cookie = cookie

    def _presented(self, scope):
        given = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token", [""])[0]
        if given and hmac.compare_digest(given, self.token):
            return "url"
        for name, value in scope.get("headers", ()):
            if name == b"cookie":
                jar = SimpleCookie()
                try:
                    jar.load(value.decode("latin-1"))
                except Exception:
                    continue
                morsel = jar.get(self.cookie)
                if morsel is not None and hmac.compare_digest(morsel.value, self.token):
                    return "cookie"
        return None

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            return await self.app(scope, receive, send)
        how = self._presented(scope)
        if how is None:
            if scope["type"] == "websocket":
                return await send({"type": "websocket.close", "code": 1008})
            body = b"403 Forbidden: open the URL that `vorn ui` printed (it carries the token)\n"
            await send({"type": "http.response.start", "status": 403,
                        "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                                    (b"content-length", str(len(body)).encode())]})
            return await send({"type": "http.response.body", "body": body})
        if how == "url" and scope["type"] == "http":
            cookie = ("%s=%s; Path=/; HttpOnly; SameSite=Strict" % (self.cookie, self.token)).encode()

            async def send_with_cookie(message):
                if message["type"] == "http.response.start":
                    message = dict(message, headers=list(message.get("headers", ()))
                                   + [(b"set-cookie", cookie)])
                await send(message)
            return await self.app(scope, receive, send_with_cookie)
        return await self.app(scope, receive, send)


def _check_listen(host, port):
    """The port to use (a free one for 0); a clear error when it is taken."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
            return sock.getsockname()[1]
    except OSError as e:
        raise CliError("ui", "cannot listen on %s:%d (%s)" % (host, port, e.strerror or e)) from e


async def _announce(url, host, port):
    import asyncio
    from nicegui import background_tasks

    async def wait_then_print():
        while True:
            try:
                _, writer = await asyncio.open_connection(host, port)
                writer.close()
                break
            except OSError:
                await asyncio.sleep(0.05)
        print(url, flush=True)
    background_tasks.create(wait_then_print())


def serve(target, baud, listen, browser, share=None):
    """Runs the page until Ctrl-C. The first line printed is its URL. With
    `share` (host, port) the bridge is served there by vorn-serve too, and
    the page is one of its clients."""
    try:
        from nicegui import ui
    except ImportError:
        raise CliError("ui", "the web page needs NiceGUI: pip install 'vorn[ui]'") from None
    from .page import setup
    from .session import Session

    host, port = listen
    port = _check_listen(host, port)
    token = None if host in LOCAL_HOSTS else secrets.token_urlsafe(24)
    shown_host = "[%s]" % host if ":" in host else host
    path = "/" + ("?token=" + token if token else "")
    url = "http://%s:%d%s" % (shown_host, port, path)

    session = Session(baud)
    shared = None
    if share is not None:
        from ..device import _auto
        from .share import Shared

        shared = Shared(target if target is not None else _auto(baud), baud, share)
        atexit.register(shared.stop)
        target = ("port", shared.url)
        session.shared = shared.url
        print("vorn ui: the bridge is shared at %s: other programs open that name" % shared.url,
              file=sys.stderr, flush=True)
    app = setup(session)
    if token:
        app.add_middleware(TokenGate, token=token, cookie="vorn_ui_%d" % port)
    # The URL is printed once it answers, so whoever reads it can open it.
    app.on_startup(lambda: _announce(url, host, port))
    if target is not None:
        app.on_startup(lambda: session.connect(target))
    app.on_shutdown(session.disconnect)
    if shared is not None:
        app.on_shutdown(shared.stop)
    atexit.register(session.close_now)
    ui.run(host=host, port=port, reload=False, show=path if browser else False,
           title="vorn ui", show_welcome_message=False, uvicorn_logging_level="warning",
           favicon="🔌", reconnect_timeout=RECONNECT)
    return 0

