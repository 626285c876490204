"""Who may use the page: what stands between `vorn ui` and any other web page
or user of the machine, as notebook servers do it.

* A token, on loopback too: other local users can reach any loopback port,
  and a web page can make the browser send requests to one. The URL printed
  (and opened) carries it once; the answer sets a cookie and sends the
  browser on to the same page without it, so it stays out of the address
  bar, the history and any Referer.
* The Host header must name this server: a page of another site whose name
  was re-pointed at 127.0.0.1 (DNS rebinding) sends its own name there.
* A request or websocket that says it comes from another origin is refused,
  and socket.io is told the same origins (see `origins`). Browsers say so
  in Origin, and in Sec-Fetch-Site even where they send no Origin: a page
  on another port of 127.0.0.1 is the same site, and its requests carry the
  cookie.
* No page may show this one in a frame (clickjacking).
"""
import hashlib
import hmac
import ipaddress
import socket
from urllib.parse import parse_qsl, urlencode

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
FORBIDDEN = b"403 Forbidden: open the URL that `vorn ui` printed (it carries the token)\n"
BAD_HOST = b"403 Forbidden: this server is not reached by that name\n"
BAD_ORIGIN = b"403 Forbidden: requests from other web pages are refused\n"
# On every answer: no page of another origin may frame this one.
FRAME_HEADERS = [(b"x-frame-options", b"DENY"),
                 (b"content-security-policy", b"frame-ancestors 'none'"),
                 (b"referrer-policy", b"no-referrer")]


def bracketed(host):
    return "[%s]" % host if ":" in host else host


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _is_wildcard(host):
    try:
        return ipaddress.ip_address(host).is_unspecified
    except ValueError:
        return False


def allowed_hosts(host, port):
    """The Host header values this server answers, lower case: its listening
    address, on loopback also 127.0.0.1, localhost and [::1]; listening on
    every address (0.0.0.0, ::), also the machine's own names and addresses."""
    names = {bracketed(host)}
    if _is_loopback(host) or _is_wildcard(host):
        names.update(LOOPBACK_NAMES)
    if _is_wildcard(host):
        own = {socket.gethostname(), socket.getfqdn()}
        for name in list(own):
            try:
                own.update(info[4][0] for info in socket.getaddrinfo(name, None))
            except OSError:
                pass
        names.update(bracketed(n) for n in own if n)
    return {("%s:%d" % (n, port)).lower() for n in names}


def origins(hosts):
    """The origins of the page itself, for socket.io's cors_allowed_origins."""
    return sorted("http://" + h for h in hosts)


def session_value(token):
    """The cookie holds a value derived from the token, not the token: the
    browser may keep its cookies on disk."""
    return hmac.new(token.encode(), b"vorn ui session", hashlib.sha256).hexdigest()


def _same(given, expected):
    # Bytes on both sides: compare_digest refuses str with non-ASCII characters.
    return isinstance(given, bytes) and hmac.compare_digest(given, expected)


class Gate:
    """ASGI middleware in front of the whole app, the socket.io websocket
    included: Host, then Origin, then the token (URL) or its cookie."""

    def __init__(self, app, token, hosts, cookie):
        self.app = app
        self.token = token.encode()
        self.session = session_value(token).encode()
        self.hosts = {h.encode() for h in hosts}
        self.origins = {b"http://" + h for h in self.hosts}
        self.cookie = cookie.encode()

    def _header(self, scope, name):
        for key, value in scope.get("headers", ()):
            if key == name:
                return value
        return None

    def _cookie(self, scope):
        for key, value in scope.get("headers", ()):
            if key != b"cookie":
                continue
            for part in value.split(b";"):
                name, _, val = part.strip().partition(b"=")
                if name == self.cookie:
                    return val
        return None

    def _url_token(self, scope):
        for key, value in _query(scope):
            if key == b"token":
                return value
        return None

    def check(self, scope):
        """(refusal body or None, whether the URL carried the token)."""
        host = (self._header(scope, b"host") or b"").lower()
        if host not in self.hosts:
            return BAD_HOST, False
        origin = self._header(scope, b"origin")
        if origin is not None and origin.lower() not in self.origins:
            return BAD_ORIGIN, False
        if self._header(scope, b"sec-fetch-site") not in (None, b"same-origin", b"none"):
            return BAD_ORIGIN, False
        if _same(self._url_token(scope), self.token):
            return None, True
        if _same(self._cookie(scope), self.session):
            return None, False
        return FORBIDDEN, False

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            return await self.app(scope, receive, send)
        refused, by_url = self.check(scope)
        if refused is not None:
            if scope["type"] == "websocket":
                return await send({"type": "websocket.close", "code": 1008})
            return await _answer(send, 403, refused)
        if by_url and scope["type"] == "http":
            # Keep the session in the cookie and the token out of the URL.
            rest = [(k, v) for k, v in _query(scope) if k != b"token"]
            location = scope.get("raw_path") or scope["path"].encode("utf-8")
            if rest:
                location += b"?" + urlencode(rest).encode("ascii")
            cookie = b"%s=%s; Path=/; HttpOnly; SameSite=Strict" % (self.cookie, self.session)
            return await _answer(send, 303, b"", [(b"location", location),
                                                  (b"set-cookie", cookie),
                                                  (b"cache-control", b"no-store")])
        if scope["type"] == "websocket":
            return await self.app(scope, receive, send)

        async def framed(message):
            if message["type"] == "http.response.start":
                message = dict(message, headers=list(message.get("headers", ())) + FRAME_HEADERS)
            await send(message)
        return await self.app(scope, receive, framed)


def _query(scope):
    """The query's (name, value) pairs as the bytes sent: whatever they are,
    nothing here decodes them as text."""
    text = scope.get("query_string", b"").decode("latin-1")
    return [(k.encode("latin-1"), v.encode("latin-1"))
            for k, v in parse_qsl(text, keep_blank_values=True, encoding="latin-1")]


async def _answer(send, status, body, headers=()):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode())] + list(headers)
                + FRAME_HEADERS})
    await send({"type": "http.response.body", "body": body})
