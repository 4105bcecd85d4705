#!/usr/bin/env python
"""vorn's manage.py in a checkout: the program `python -m vorn` runs where vorn is installed."""
import sys

from vorn.__main__ import main

if __name__ == "__main__":
    main(sys.argv)
