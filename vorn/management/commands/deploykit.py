# `python -m vorn deploykit DIR`: writes the deployment files into DIR, from wherever vorn is
# installed. The files are the repository's deploy/ tree, carried in the package as vorn/kit.
import os
import shutil
import stat

from django.core.management.base import BaseCommand, CommandError

PACKAGE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NEXT_STEPS = """\
Next (the comment at the top of each file says more):
  ansible/                            -> where you run Ansible: copy inventory.example.ini to inventory.ini and
                                         fill it in, then provision.yml, ship.yml, activate.yml (rollback.yml)
  or by hand, on each host:
  gunicorn.conf.py, vorn.env.example  -> /etc/vorn/ (the environment as /etc/vorn/vorn.env, mode 640, group vorn)
  systemd/vorn.service, reload-host.sh -> /etc/systemd/system/, /etc/vorn/
  and on the balancer:
  nginx/vorn.conf                     -> /etc/nginx/sites-enabled/; nginx/upstream.conf, nginx/proxy.conf -> /etc/nginx/vorn/
  ansible/templates/haproxy.cfg.j2    -> HAProxy behind nginx (provision.yml writes it from the inventory)"""


def kit_root():
    """The installed package's kit, or in a checkout the deploy/ tree it is built from."""
    for root in (os.path.join(PACKAGE, "kit"), os.path.join(os.path.dirname(PACKAGE), "deploy")):
        if os.path.isfile(os.path.join(root, "gunicorn.conf.py")):
            return root
    raise CommandError("this vorn installation has no deployment kit (looked in %s): reinstall vorn from "
                       "its wheel or sdist" % os.path.join(PACKAGE, "kit"))


def kit_files(root):
    """Paths of the kit's files relative to root, sorted."""
    found = []
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
        for name in files:
            if not name.endswith((".pyc", ".pyo")):
                found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


class Command(BaseCommand):
    help = ("Writes vorn's deployment files (gunicorn config, nginx site, systemd unit, environment "
            "example, reload script, Ansible playbooks) into DIRECTORY.")
    requires_system_checks = []

    def add_arguments(self, parser):
        parser.add_argument("directory", help="where to write the files (made if missing)")
        parser.add_argument("--force", action="store_true", help="replace files that exist already")

    def handle(self, directory, force=False, **options):
        root = kit_root()
        files = kit_files(root)
        targets = [os.path.join(directory, name) for name in files]
        present = [t for t in targets if os.path.lexists(t)]
        if present and not force:
            raise CommandError("%s exists already (and %d more of the kit's files): choose an empty directory "
                               "or add --force to replace them" % (present[0], len(present) - 1))
        try:
            for name, target in zip(files, targets):
                os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                shutil.copyfile(os.path.join(root, name), target)
                # Scripts executable, everything else readable; the environment file is the
                # operator's to protect once it holds the key.
                os.chmod(target, 0o755 if name.endswith(".sh") else 0o644)
        except OSError as err:
            raise CommandError("cannot write %s: %s" % (getattr(err, "filename", None) or directory,
                                                         err.strerror or err))
        for target in targets:
            mode = stat.S_IMODE(os.stat(target).st_mode)
            self.stdout.write("%04o %s" % (mode, target))
        self.stdout.write(NEXT_STEPS)
