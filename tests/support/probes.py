# What an installed vorn says of itself: scripts run by a venv's interpreter (Linux or Windows),
# each printing one JSON value.

# The module imported: where it was found, what the interpreter calls its suffix and
# site-packages, whether `application` is Django's ASGI handler, and the Django serving it.
PROBE = r'''
import json, sys, sysconfig
import vorn.asgi
import django
from django.core.handlers.asgi import ASGIHandler
print(json.dumps({
    "file": vorn.asgi.__file__,
    "site_packages": sysconfig.get_paths()["platlib"],
    "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX"),
    "handler": isinstance(vorn.asgi.application, ASGIHandler),
    "django": django.get_version(),
    "path": sys.path,
}))
'''

# A failed import: its exception and the traceback's entries as (file, line, function).
FAILING_PROBE = r'''
import json, traceback
try:
    import vorn.asgi
except BaseException as exc:
    print(json.dumps({"type": type(exc).__name__, "message": str(exc),
                      "entries": [[f[0], f[1], f[2]] for f in traceback.extract_tb(exc.__traceback__)]}))
else:
    print(json.dumps(None))
'''
