# Settings for vorn: a database-free site served through the native vorn.asgi module.
# Everything that differs between a developer's machine and a deployment comes from the
# environment (VORN_*); the values work on every Django line vorn supports (3.2 to 6.1).
from urllib.parse import urlsplit

import django

from vorn import envfile, logs

# Every VORN_* value, checked: a bad one stops the start here with one line and status 78.
_ENV = envfile.checked(env_file=True)

SECRET_KEY = _ENV.secret_key
# Off unless asked for, so a forgotten variable never exposes debug pages.
DEBUG = _ENV.debug
# Loopback unless the deployment names its hosts ("vorn.example.org,www.vorn.example.org").
ALLOWED_HOSTS = _ENV.allowed_hosts
# Origins with their scheme ("https://vorn.example.org"), as Django 4.0 and later want them;
# Django 3.2 compares the bare host of the Referer against this list.
if django.VERSION < (4, 0):
    CSRF_TRUSTED_ORIGINS = [urlsplit(origin).netloc for origin in _ENV.csrf_trusted_origins]
else:
    CSRF_TRUSTED_ORIGINS = _ENV.csrf_trusted_origins

# Checks of `check --deploy` that stand for a choice made here, not an oversight.
SILENCED_SYSTEM_CHECKS = []

# Behind a proxy that terminates TLS (deploy/nginx): the proxy sets X-Forwarded-Proto on every
# request it passes on. The server believes it only from the addresses of its forwarded-allow list
# (VORN_FORWARDED_ALLOW_IPS) and sets the request's scheme from it, which is what Django reads:
# no SECURE_PROXY_SSL_HEADER, which would believe the header from any client that reaches a host.
BEHIND_TLS_PROXY = _ENV.behind_tls_proxy
if BEHIND_TLS_PROXY:
    SECURE_SSL_REDIRECT = True
    # The proxy and the rolling upgrade probe each host directly over plain HTTP.
    SECURE_REDIRECT_EXEMPT = [r"^health$"]
    SESSION_COOKIE_SECURE = True
    CSRF_COOKIE_SECURE = True
    # Two years, as browsers' preload lists ask. Subdomains and preloading reach beyond this
    # site (every name under the domain, and browsers' built-in lists that take months to
    # leave), so each is the operator's explicit choice; without it the matching deployment
    # warning (W005, W021) is silenced, since leaving them off is then deliberate.
    SECURE_HSTS_SECONDS = 2 * 365 * 24 * 3600
    SECURE_HSTS_INCLUDE_SUBDOMAINS = _ENV.hsts_include_subdomains
    SECURE_HSTS_PRELOAD = _ENV.hsts_preload
    if not SECURE_HSTS_INCLUDE_SUBDOMAINS:
        SILENCED_SYSTEM_CHECKS.append("security.W005")
    if not SECURE_HSTS_PRELOAD:
        SILENCED_SYSTEM_CHECKS.append("security.W021")

ROOT_URLCONF = "vorn.urls"

# No models, no database: auth, sessions, admin and contenttypes would all need one. vorn
# itself is an app only for its management commands (`python -m vorn deploykit DIR`).
INSTALLED_APPS = ["vorn"]
DATABASES = {}

MIDDLEWARE = [
    # A form whose charset or parts the framework cannot decode: 400, before CSRF reads it.
    "vorn.views.FormsDecoded",
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    # Cookie-based, so it needs no database; guards every form and POST.
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

# The most request body a host reads (vorn.serve); Django's own limits (2.5 MB of form data in
# memory) lie above it.
VORN_MAX_BODY_SIZE = _ENV.max_body_size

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

# Everything to stderr at VORN_LOG_LEVEL: a 500 with its traceback, a refused Host with the host.
LOGGING = logs.config(_ENV.log_level, _ENV.log_format)
