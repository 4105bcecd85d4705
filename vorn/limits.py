"""What a request may hold, in one place: the host's server (deploy/gunicorn.conf.py), the ASGI
guard (vorn/serve.py) and the settings (vorn/config.py) read these. Imports nothing, so the
gunicorn master can read it without the site."""

# Generous for any browser or client library (nginx passes at most 4 x 8 KB of request header
# lines by default), small enough that nothing Django does with them takes long.
MAX_HEADERS = 100
MAX_FIELD_BYTES = 8192
MAX_HEADER_BYTES = 32768
# Content-Type is parsed (parameters, RFC 2231 continuations) in time that grows with the square
# of its length; a real one is well under 200 bytes.
MAX_CONTENT_TYPE_BYTES = 1024
MAX_CONTENT_TYPE_PARAMETERS = 32
# VORN_MAX_BODY_SIZE when the environment sets none.
DEFAULT_MAX_BODY_SIZE = 1024 * 1024
