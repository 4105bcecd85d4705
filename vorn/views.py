# Views of the vorn site: a front page, a JSON health check, one async view and a POST echo
# (whose GET hands out the CSRF token the POST needs).
# Versions and file paths appear only with DEBUG on: a public site gives an attacker no map.
import asyncio
import hashlib
import importlib.machinery
import platform
import sys

import django
from django.conf import settings
from django.core.exceptions import BadRequest, SuspiciousOperation
from django.http import HttpResponse, HttpResponseForbidden, HttpResponseNotAllowed, JsonResponse
from django.middleware.csrf import get_token
from django.views.decorators.csrf import csrf_exempt, csrf_protect
from django.views.decorators.http import require_http_methods, require_safe

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vorn</title>
</head>
<body>
<h1>vorn</h1>
<p>This page is served by Django{versions} through vorn.asgi.</p>
<ul>
<li><a href="/health">/health</a> &mdash; JSON health check</li>
<li><a href="/async">/async</a> &mdash; an async view</li>
<li><a href="/echo">/echo</a> &mdash; GET: a CSRF token; POST with it: the size and SHA-256 of the body</li>
</ul>
</body>
</html>
"""

_CSRF_FAILURE = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>403 Forbidden</title></head>
<body><h1>Forbidden (403)</h1><p>CSRF verification failed. Request aborted.</p></body>
</html>
"""


def _asgi_module():
    # Imported on demand: importing vorn.asgi builds the ASGI application, a side effect
    # that merely loading these views elsewhere should not have.
    import vorn.asgi

    return vorn.asgi


def _is_native(module):
    # The extension, not a pure-Python stand-in such as the five-line asgi.py.
    return isinstance(getattr(module, "__loader__", None), importlib.machinery.ExtensionFileLoader)


@require_safe
def index(request):
    versions = ""
    if settings.DEBUG:
        versions = " {} on Python {}".format(django.get_version(), platform.python_version())
    return HttpResponse(_PAGE.format(versions=versions), content_type="text/html; charset=utf-8")


@require_safe
def health(request):
    module = _asgi_module()
    data = {"status": "ok", "native": _is_native(module)}
    if settings.DEBUG:
        data.update(
            python=platform.python_version(),
            python_executable=sys.executable,
            django=django.get_version(),
            asgi_module=module.__file__,
        )
    return JsonResponse(data)


# Django 3.2's method decorators wrap views in sync functions, which would hide the
# coroutine from the handler, so the method check is done by hand here.
async def async_view(request):
    if request.method not in ("GET", "HEAD"):
        return HttpResponseNotAllowed(["GET", "HEAD"])
    # Yield to the event loop once so the view really runs as a coroutine.
    await asyncio.sleep(0)
    return JsonResponse({"async": True})


@require_http_methods(["GET", "HEAD", "POST"])
@csrf_exempt
def echo(request):
    if request.method == "POST":
        # The body is read before the CSRF check below: the check reads a form's fields (a
        # browser's csrfmiddlewaretoken), and a multipart form read that way leaves no body to
        # hash. Read first, the fields are parsed from the copy in memory. Bounded by Django's
        # DATA_UPLOAD_MAX_MEMORY_SIZE (a larger body is refused with 400) and by nginx's 1 MiB.
        request.body
    return _echo(request)


@csrf_protect
def _echo(request):
    if request.method != "POST":
        # How a client gets what the POST needs: the token in the answer, the cookie beside it
        # (get_token sets it). Send both back: the cookie, and the token as X-CSRFToken.
        return JsonResponse({"csrf_token": get_token(request), "header": "X-CSRFToken"})
    # A POST behind the CSRF check that says what it received, so a client can tell its body
    # arrived whole (through a proxy, a retry or a reload).
    body = request.body
    return JsonResponse({"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()})


def csrf_failure(request, reason=""):
    if settings.DEBUG:
        from django.views.csrf import csrf_failure as django_csrf_failure

        return django_csrf_failure(request, reason)
    return HttpResponseForbidden(_CSRF_FAILURE, content_type="text/html; charset=utf-8")


_ERROR = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>{status} {phrase}</title></head>
<body><h1>{phrase} ({status})</h1></body>
</html>
"""


def _error_page(status, phrase):
    # Never the request's form, cookies or CSRF token: whatever made the request fail is not
    # touched again by the page that reports it.
    def view(request, exception=None):
        return HttpResponse(_ERROR.format(status=status, phrase=phrase), status=status,
                            content_type="text/html; charset=utf-8")
    return view


bad_request = _error_page(400, "Bad Request")
forbidden = _error_page(403, "Forbidden")
not_found = _error_page(404, "Not Found")
_server_error = _error_page(500, "Server Error")


def server_error(request):
    return _server_error(request)


# Form content types whose body Django decodes into request.POST.
_FORMS = ("application/x-www-form-urlencoded", "multipart/form-data")


class FormsDecoded:
    """Reads a form's fields before anything else does (the CSRF check reads them on every POST),
    refusing with 400 a form the framework cannot decode: a charset that names no text encoding
    (rot13, hex), one that cannot decode ordinary text (idna, undefined), a part header with such
    a charset. Django's parser lets those errors (LookupError, UnicodeError) escape as a 500.
    The raw body is read first and kept, so a view can still read request.body after the fields."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        return self.get_response(request)

    def process_view(self, request, view, args, kwargs):
        if request.method in ("GET", "HEAD", "OPTIONS", "TRACE"):
            return None
        if getattr(request, "content_type", "") not in _FORMS:
            return None
        try:
            request.body
            request.POST
        except (SuspiciousOperation, BadRequest):
            raise
        except (LookupError, ValueError, TypeError) as err:
            # UnicodeError is a ValueError; a codec that takes no bytes raises TypeError.
            raise BadRequest("the form cannot be decoded (%s: %s)" % (type(err).__name__, err)) from None
        return None
