"""What the kit serves: vorn.asgi's application behind a thin ASGI layer of guards.

    gunicorn -c deploy/gunicorn.conf.py        (wsgi_app = "vorn.serve:application")
    uvicorn vorn.serve:application

vorn.asgi binds exactly what Django's get_asgi_application() returns; this layer sees each
request's scope before Django does, and answers from the scope alone what Django or the server
would otherwise answer with a 500, a traceback, a spooled body or a frozen event loop:

- every request gets an id: the X-Request-ID the proxy sent, or one made here (and returned to
  the client in X-Request-ID), and every log line written while the request is served carries it;
- too many header fields, or too large ones, get 431: Django parses some of them (Content-Type's
  parameters) in time that grows faster than their length, on the worker's event loop;
- a Content-Type whose parameters Django cannot parse gets 400 (its ASGI handler catches only
  UnicodeDecodeError while it builds the request, so the rest would be a 500 from the server);
- Content-Length with Transfer-Encoding gets 400 and the connection closed (RFC 9112 6.1: the
  server's parser reads such a request as chunked and keeps the connection open);
- a body over VORN_MAX_BODY_SIZE gets 413: at once when its Content-Length says so, before a byte
  of it is read, else (chunked) as soon as the limit is passed, Django being told the client left
  before it has spooled more than the limit (its handler writes the whole body to a temporary
  file before any middleware runs);
- the X-Forwarded-* headers are removed once the server has read them: the server believes them
  only from its forwarded-allow list and sets the scope's scheme and client from them, which is
  what Django reads (the settings set no SECURE_PROXY_SSL_HEADER).

Each refusal is one log line (logger vorn.serve, WARNING) with the id, the status and the reason,
and the connection is closed after it. Anything else goes to Django unchanged.
"""
import contextlib
import logging
import os
import uuid

from vorn import logs
from vorn.limits import (DEFAULT_MAX_BODY_SIZE, MAX_CONTENT_TYPE_BYTES, MAX_CONTENT_TYPE_PARAMETERS,
                         MAX_FIELD_BYTES, MAX_HEADER_BYTES, MAX_HEADERS)

LOG = logging.getLogger("vorn.serve")

FORWARDED = frozenset({b"x-forwarded-for", b"x-forwarded-proto", b"x-forwarded-host", b"x-forwarded-port",
                       b"x-forwarded-prefix", b"forwarded"})
PHRASES = {400: "Bad Request", 413: "Content Too Large", 431: "Request Header Fields Too Large",
           500: "Internal Server Error"}


def _parse_content_type(value):
    # The parser Django builds its request with, so that what passes here also passes there.
    try:
        from django.utils.http import parse_header_parameters
    except ImportError:  # Django before 4.2
        import cgi

        return cgi.parse_header(value)
    return parse_header_parameters(value)


def refusal(scope, max_body_size):
    """(status, reason) for a request refused from its scope alone, or None."""
    headers = scope.get("headers") or []
    if len(headers) > MAX_HEADERS:
        return 431, "%d header fields, more than %d" % (len(headers), MAX_HEADERS)
    total = 0
    lengths = []
    transfer_encoding = None
    content_type = None
    for name, value in headers:
        size = len(name) + len(value)
        total += size
        if size > MAX_FIELD_BYTES:
            return 431, "header field %s of %d bytes, more than %d" % (
                name[:64].decode("latin-1"), size, MAX_FIELD_BYTES)
        if name == b"content-length":
            lengths.append(value)
        elif name == b"transfer-encoding":
            transfer_encoding = value
        elif name == b"content-type":
            content_type = value
    if total > MAX_HEADER_BYTES:
        return 431, "header fields of %d bytes, more than %d" % (total, MAX_HEADER_BYTES)
    if lengths and transfer_encoding is not None:
        return 400, "Content-Length with Transfer-Encoding"
    if lengths:
        try:
            declared = max(int(v) for v in lengths)
        except ValueError:
            return 400, "Content-Length is not a number"
        if declared > max_body_size:
            return 413, "a body of %d bytes declared, more than %d" % (declared, max_body_size)
    if content_type is not None:
        if len(content_type) > MAX_CONTENT_TYPE_BYTES or content_type.count(b";") > MAX_CONTENT_TYPE_PARAMETERS:
            return 400, "a Content-Type of %d bytes and %d parameters" % (len(content_type),
                                                                           content_type.count(b";"))
        try:
            _parse_content_type(content_type.decode("latin-1"))
        except Exception as err:  # whatever the parser raises, the header is the client's fault
            return 400, "Content-Type parameters cannot be parsed (%s: %s)" % (type(err).__name__, err)
    return None


class Body:
    """The request's receive, cut off once more than `limit` bytes of body have come: the
    application is told the client left (and reads nothing more)."""

    def __init__(self, receive, limit):
        self.receive = receive
        self.limit = limit
        self.read = 0
        self.over = False

    async def __call__(self):
        if self.over:
            return {"type": "http.disconnect"}
        message = await self.receive()
        if message.get("type") == "http.request":
            self.read += len(message.get("body", b""))
            if self.read > self.limit:
                self.over = True
                return {"type": "http.disconnect"}
        return message


class Guard:
    """An ASGI application: `app` behind the guards above."""

    def __init__(self, app, max_body_size=None):
        self.app = app
        self._max_body_size = max_body_size

    @property
    def max_body_size(self):
        if self._max_body_size is None:
            from django.conf import settings

            self._max_body_size = getattr(settings, "VORN_MAX_BODY_SIZE", DEFAULT_MAX_BODY_SIZE)
        return self._max_body_size

    async def __call__(self, scope, receive, send):
        if scope.get("type") != "http":
            return await self.app(scope, receive, send)
        headers = scope.get("headers") or []
        rid = None
        for name, value in headers:
            if name == b"x-request-id":
                rid = logs.valid_request_id(value.decode("latin-1"))
        made = rid is None
        if made:
            rid = uuid.uuid4().hex
        # Not reset on the way out: servers run each request in a task of its own, whose context
        # ends with it, and the server's lines after the application returned are about it too.
        logs.REQUEST_ID.set(rid)
        return await self._serve(scope, receive, send, rid, made)

    async def _serve(self, scope, receive, send, rid, made):
        limit = self.max_body_size
        refused = refusal(scope, limit)
        if refused:
            await self._refuse(scope, send, rid, made, *refused)
            return
        # The id Django's log lines read, and none of the forwarded headers the server has used.
        kept = [(n, v) for n, v in scope["headers"] if n != b"x-request-id" and n not in FORWARDED]
        kept.append((b"x-request-id", rid.encode("ascii")))
        scope = dict(scope, headers=kept)
        body = Body(receive, limit)
        started = []

        async def guarded_send(message):
            if message.get("type") == "http.response.start":
                started.append(message.get("status"))
                if made:
                    message = dict(message, headers=list(message.get("headers") or [])
                                   + [(b"x-request-id", rid.encode("ascii"))])
            await send(message)

        try:
            await self.app(scope, body, guarded_send)
        except Exception as err:
            if started:
                raise
            LOG.error("%s %s: %s: %s", scope.get("method"), scope.get("path"), type(err).__name__, err,
                      exc_info=True, extra={"vorn_request_id": rid})
            await self._answer(send, rid, made, 500)
            return
        if body.over and not started:
            await self._refuse(scope, send, rid, made, 413,
                               "a body of more than %d bytes (%d read)" % (limit, body.read))

    async def _refuse(self, scope, send, rid, made, status, reason):
        # The id named as well: Python 3.6 has no context variables to carry it.
        LOG.warning("%d %s %s: %s", status, scope.get("method"), scope.get("path"), reason,
                    extra={"vorn_request_id": rid})
        await self._answer(send, rid, made, status)

    async def _answer(self, send, rid, made, status):
        text = ("%d %s\n" % (status, PHRASES[status])).encode("ascii")
        headers = [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", b"%d" % len(text)),
                   (b"connection", b"close")]
        if made:
            headers.append((b"x-request-id", rid.encode("ascii")))
        with contextlib.suppress(OSError):
            await send({"type": "http.response.start", "status": status, "headers": headers})
            await send({"type": "http.response.body", "body": text})


def _application():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
    from vorn.asgi import application as django_application
    from django.urls import get_resolver

    # The URLconf and the views it imports, loaded now rather than by a worker's first request:
    # a worker that first answers under a flood of connections would otherwise open those files
    # with none to spare, and answer 500.
    get_resolver().url_patterns
    return Guard(django_application)


application = _application()
