#!/usr/bin/env python
"""vorn's manage.py: Django's management commands with vorn's settings.

Installed, it runs as `python -m vorn COMMAND`; a checkout's manage.py calls main() here.
"""
import os
import sys

# Commands that need a database, which this site does not have: each would fail with Django's
# traceback about DATABASES. Left out of `help`, and refused in one line saying why.
DATABASE_COMMANDS = frozenset({
    "createcachetable", "dbshell", "dumpdata", "flush", "inspectdb", "loaddata", "makemigrations", "migrate",
    "optimizemigration", "showmigrations", "sqlflush", "sqlmigrate", "sqlsequencereset", "squashmigrations",
    "testserver",
})
# Development's own server reads no environment file unless VORN_ENV_FILE names one.
DEVELOPMENT_COMMANDS = frozenset({"runserver"})
# Commands whose work does not depend on the environment: their output stays theirs alone.
QUIET_COMMANDS = frozenset({"deploykit", "help"})


def _version():
    from vorn import __version__

    try:
        import django
    except ImportError:
        return "vorn %s" % __version__
    return "vorn %s (Django %s)" % (__version__, django.get_version())


def main(argv=None):
    argv = list(sys.argv if argv is None else argv)
    installed = os.path.basename(argv[0]) == "__main__.py"
    if installed:
        argv[0] = "python -m vorn"  # what Django's help and errors call the program
    command = argv[1] if len(argv) > 1 else "help"
    if argv[1:] == ["--version"] or command == "version":
        print(_version())
        return
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "vorn.settings")
    ours = os.environ["DJANGO_SETTINGS_MODULE"] == "vorn.settings"
    asked = argv[2] if command == "help" and len(argv) > 2 else command
    if ours and asked in DATABASE_COMMANDS:
        sys.stderr.write("vorn: %s does not apply: this site has no database (no models, DATABASES is empty)\n"
                         % asked)
        sys.exit(2)
    from vorn import envfile

    if installed and command not in DEVELOPMENT_COMMANDS:
        # The installed program is the host's tool (check --deploy, deploykit): it reads the host's
        # environment file, as gunicorn does there; a checkout's manage.py and runserver do not.
        envfile.checked(env_file=True, default=envfile.DEFAULT_ENV_FILE, announce=command not in QUIET_COMMANDS)
    if command in QUIET_COMMANDS:
        os.environ[envfile.SAID] = "1"
    try:
        from django.core.management import ManagementUtility
    except ImportError as exc:
        sys.exit("vorn: cannot import Django (%s): install vorn into this interpreter's venv "
                 "(pip install vorn-*.whl) or activate the venv that has it" % exc)

    class Utility(ManagementUtility):
        def main_help_text(self, commands_only=False):
            text = super().main_help_text(commands_only)
            if not ours:
                return text
            return "\n".join(line for line in text.split("\n") if line.strip() not in DATABASE_COMMANDS)

    Utility(argv).execute()


if __name__ == "__main__":
    main()
