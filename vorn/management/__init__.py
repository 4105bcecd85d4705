# vorn's own management commands (python -m vorn ...).
