# Package marker for the vorn Django project; imports nothing so that vorn.asgi stays the only entry point.
# The distribution's version is read from here when it is built (pyproject.toml), so there is one.
__version__ = "1.0.0"
