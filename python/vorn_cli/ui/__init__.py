"""`vorn ui`: a control center for one bridge in the browser (NiceGUI).

The web server (this process) never talks to the device: a worker process
owns the bridge (vorn_cli.ui.worker), the server keeps what the page shows
(vorn_cli.ui.session), and every browser tab draws it (vorn_cli.ui.page), a
module per tab (vorn_cli.ui.panels) on a few shared widgets
(vorn_cli.ui.widgets). vorn_cli.ui.gate decides who may use the page.
Needs the `ui` extra: pip install 'vorn[ui]'.
"""
import atexit
import os
import secrets
import socket
import sys

from ..device import CliError

# A tab whose connection dropped for less than this gets its page back as it
# was, not a reloaded one.
RECONNECT = 30.0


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


def serve(target, baud, listen, browser, share=None, databases=(), log_dir="."):
    """Runs the page until Ctrl-C. The first line printed is its URL. With
    `share` (host, port) the bridge is served there by vorn-serve too, and
    the page is one of its clients. `databases`: CAN database files the CAN
    panel decodes with; `log_dir`: where its logs are written."""
    try:
        from nicegui import ui
    except ImportError:
        raise CliError("ui", "the web page needs NiceGUI: pip install 'vorn[ui]'") from None
    from .page import setup
    from .session import Session

    from nicegui import core
    from . import gate

    host, port = listen
    port = _check_listen(host, port)
    # Printed once, for the user; nowhere else (see vorn_cli.ui.gate).
    token = secrets.token_urlsafe(24)
    path = "/?token=" + token
    url = "http://%s:%d%s" % (gate.bracketed(host), port, path)
    hosts = gate.allowed_hosts(host, port)

    if not os.path.isdir(log_dir):
        raise CliError("ui", "--log-dir %s: no such directory" % log_dir)
    session = Session(baud, log_dir)
    from vorn_bridge.candb import DatabaseError
    for path in databases:
        try:
            session.can.load_file(path)
        except DatabaseError as e:
            raise CliError("ui", str(e)) from e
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
    app.add_middleware(gate.Gate, token=token, hosts=hosts, cookie="vorn_ui_%d" % port)
    core.sio.eio.cors_allowed_origins = gate.origins(hosts)
    # The URL is printed once it answers, so whoever reads it can open it.
    app.on_startup(lambda: _announce(url, host, port))
    if target is not None:
        app.on_startup(lambda: session.connect(target))
    app.on_shutdown(session.disconnect)
    app.on_shutdown(session.can.close)
    if shared is not None:
        app.on_shutdown(shared.stop)
    atexit.register(session.close_now)
    ui.run(host=host, port=port, reload=False, show=path if browser else False,
           title="vorn ui", show_welcome_message=False, uvicorn_logging_level="warning",
           favicon="🔌", reconnect_timeout=RECONNECT)
    return 0

