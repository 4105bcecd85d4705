# Settings for vorn: a database-free site served through the native vorn.asgi module.
# Everything that differs between a developer's machine and a deployment comes from the
# environment (VORN_*); the values work on every Django line vorn supports (3.2 to 6.1).
import os
from urllib.parse import urlsplit

import django
from django.core.exceptions import ImproperlyConfigured

_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"", "0", "false", "no", "off"}


def _flag(name):
    value = os.environ.get(name, "").strip().lower()
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    raise ImproperlyConfigured(f"{name} must be one of 1/true/yes/on or 0/false/no/off, not {value!r}")


def _list(name):
    return [item.strip() for item in os.environ.get(name, "").split(",") if item.strip()]


# Development-only fallback. The prefix is the one Django's own `check --deploy` flags
# (security.W009), and the start is refused below wherever it could be reached from outside.
_DEV_SECRET_KEY = "django-insecure-vorn-development-key-do-not-use-in-production"
# Keys published in this repository, now or before: never a secret.
_PUBLIC_KEYS = {_DEV_SECRET_KEY, "vorn-insecure-development-key-do-not-use-in-production"}
SECRET_KEY = os.environ.get("VORN_SECRET_KEY", "").strip() or _DEV_SECRET_KEY

# Off unless asked for, so a forgotten or mistyped variable never exposes debug pages.
DEBUG = os.environ.get("VORN_DEBUG", "").strip().lower() in _TRUE

# Loopback unless the deployment names its hosts ("vorn.example.org,www.vorn.example.org").
_LOOPBACK_HOSTS = ["127.0.0.1", "localhost", "[::1]"]
ALLOWED_HOSTS = _list("VORN_ALLOWED_HOSTS") or list(_LOOPBACK_HOSTS)

# A public site with a key everyone can read lets anyone forge what the key signs: refuse to
# start rather than fall back silently. Debug on is a developer's machine by definition.
if not DEBUG and SECRET_KEY in _PUBLIC_KEYS and any(h not in _LOOPBACK_HOSTS for h in ALLOWED_HOSTS):
    raise ImproperlyConfigured(
        "VORN_SECRET_KEY is not set or is the public development key: with VORN_DEBUG off and "
        "VORN_ALLOWED_HOSTS beyond loopback (%s) vorn will not start; set VORN_SECRET_KEY to a "
        "long random secret" % ",".join(ALLOWED_HOSTS)
    )


def _csrf_trusted_origins():
    # Origins with their scheme ("https://vorn.example.org"), as Django 4.0 and later want them.
    origins = _list("VORN_CSRF_TRUSTED_ORIGINS")
    for origin in origins:
        parts = urlsplit(origin)
        if parts.scheme not in ("http", "https") or not parts.netloc:
            raise ImproperlyConfigured(
                f"VORN_CSRF_TRUSTED_ORIGINS takes origins such as https://vorn.example.org, not {origin!r}"
            )
    if django.VERSION < (4, 0):
        # Django 3.2 compares the bare host of the Referer against this list.
        return [urlsplit(origin).netloc for origin in origins]
    return origins


CSRF_TRUSTED_ORIGINS = _csrf_trusted_origins()

# Behind a proxy that terminates TLS (deploy/nginx): the proxy sets X-Forwarded-Proto on every
# request it passes on (overwriting the client's), so Django can trust it to tell HTTPS apart.
BEHIND_TLS_PROXY = _flag("VORN_BEHIND_TLS_PROXY")
if BEHIND_TLS_PROXY:
    SECURE_PROXY_SSL_HEADER = ("HTTP_X_FORWARDED_PROTO", "https")
    SECURE_SSL_REDIRECT = True
    # The proxy and the rolling upgrade probe each host directly over plain HTTP.
    SECURE_REDIRECT_EXEMPT = [r"^health$"]
    SESSION_COOKIE_SECURE = True
    CSRF_COOKIE_SECURE = True
    SECURE_HSTS_SECONDS = 365 * 24 * 3600
    SECURE_HSTS_INCLUDE_SUBDOMAINS = True
    SECURE_HSTS_PRELOAD = True

ROOT_URLCONF = "vorn.urls"

# No models, no database: auth, sessions, admin and contenttypes would all need one.
INSTALLED_APPS = []
DATABASES = {}

MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    # Cookie-based, so it needs no database; guards every form and POST.
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

# Django's own failure page names the DEBUG setting; this one says only what failed.
CSRF_FAILURE_VIEW = "vorn.views.csrf_failure"

# The defaults of Django 3.1 and later, stated so every supported line behaves alike.
X_FRAME_OPTIONS = "DENY"
SECURE_CONTENT_TYPE_NOSNIFF = True
SECURE_REFERRER_POLICY = "same-origin"

# Pages are built in views; the engine is here for Django's own error pages and future templates.
TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": False,
        "OPTIONS": {"context_processors": []},
    },
]

LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"
USE_I18N = False
USE_TZ = True
if django.VERSION < (4, 0):
    # 4.x warns about the setting at any value and 5.0 removed it; its default turned True in 4.0.
    USE_L10N = False

# Explicit so Django does not warn once models appear.
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
