# Sphinx configuration of vorn's documentation. Built with warnings as errors by the test
# suite (tests/docs), so a broken reference or a malformed table fails `make test`.
import pathlib
import re

_ROOT = pathlib.Path(__file__).resolve().parents[1]

project = "vorn"
author = "The vorn developers"
copyright = "The vorn developers"
# The distribution's version, read from the one place that states it (no TOML reader is
# needed for a single line, and older interpreters have none).
release = re.search(r'(?m)^version\s*=\s*"([^"]+)"', (_ROOT / "pyproject.toml").read_text()).group(1)
version = release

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
# Nothing fetched at build time: the build runs offline once its venv exists.
html_theme_options = {"description": "A Django site served through a native ASGI entry module"}
