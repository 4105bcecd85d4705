#!/usr/bin/env python
"""The checkout's manage.py: Django's management commands with vorn's settings.

The program is vorn/__main__.py, which an installed vorn runs as `python -m vorn`; here it runs
as a development tool and reads no environment file unless VORN_ENV_FILE names one.
"""
from vorn.__main__ import main

if __name__ == "__main__":
    main()
