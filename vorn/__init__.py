# The vorn Django project. Imports nothing: the gunicorn master reads vorn.config through this
# package and must load neither Django nor the application (vorn.asgi is the entry point).
# The distribution's version is read from here when it is built (pyproject.toml): one place.
__version__ = "1.0.0"
