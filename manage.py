#!/usr/bin/env python
"""vorn's manage.py: Django's management commands with vorn's settings.

Installed, it runs as `python -m vorn COMMAND`; a checkout keeps the same file as manage.py.
"""
import os
import sys


def main(argv=None):
    argv = list(sys.argv if argv is None else argv)
    if os.path.basename(argv[0]) == "__main__.py":
        argv[0] = "python -m vorn"  # what Django's help and errors call the program
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
    try:
        from django.core.management import execute_from_command_line
    except ImportError as exc:
        sys.exit("vorn: cannot import Django (%s): install vorn into this interpreter's venv "
                 "(pip install vorn-*.whl) or activate the venv that has it" % exc)
    execute_from_command_line(argv)


if __name__ == "__main__":
    main()
