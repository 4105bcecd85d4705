# Sphinx configuration of vorn's documentation. Built with warnings as errors by the test
# suite (tests/docs), so a broken reference or a malformed table fails `make test`.
import pathlib
import re

_ROOT = pathlib.Path(__file__).resolve().parents[1]

project = "vorn"
author = "The vorn developers"
copyright = "The vorn developers"


def _version():
    """The distribution's version, from the place that states it: the package's __version__, or
    pyproject.toml's static version (read as text: no TOML reader needed for one line)."""
    for path, pattern in ((_ROOT / "vorn" / "__init__.py", r'(?m)^__version__\s*=\s*"([^"]+)"'),
                          (_ROOT / "pyproject.toml", r'(?m)^version\s*=\s*"([^"]+)"')):
        found = re.search(pattern, path.read_text())
        if found:
            return found.group(1)
    raise RuntimeError("no version in vorn/__init__.py or pyproject.toml")


release = version = _version()

# Sphinx's own builders only: nothing to fetch at build time, so a build runs offline once its
# venv exists.
extensions = []
root_doc = "index"
exclude_patterns = ["_build"]
# Documents are prose with shell, Python and configuration examples; none is highlighted
# unless it says which language it is.
highlight_language = "none"
html_theme = "alabaster"
html_title = "vorn %s" % release
html_show_sourcelink = False
html_copy_source = False
html_theme_options = {"description": "A Django site served through a native ASGI entry module"}
