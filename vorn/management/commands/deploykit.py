# `python -m vorn deploykit DIR`: writes the deployment files into DIR, from wherever vorn is
# installed. The files are the repository's deploy/ tree, carried in the package as vorn/kit.
import os
import shutil
import stat

from django.core.management.base import BaseCommand, CommandError

from vorn import __version__

PACKAGE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What comes next, in an order that works: the certificate is the one thing the playbooks cannot
# make, and nginx -t refuses the site without it.
NEXT_STEPS = """\
Next (the comment at the top of each file says more). The hosts and the balancer (nginx at the
edge, HAProxy behind it) are installed, and releases shipped, activated and rolled back, by the
Ansible playbooks alone (docs: deploy, "A host"; operate, "Releases"), from the machine you run
Ansible on; one machine is the same playbooks with a local connection, the machine in both groups
of the inventory. The site's certificate is yours to supply: on the balancer, as root,
    install -d -m 700 /etc/ssl/vorn
    install -m 600 FULLCHAIN.pem /etc/ssl/vorn/fullchain.pem    # the certificate, then its CA's intermediates
    install -m 600 KEY.pem /etc/ssl/vorn/privkey.pem
    # (or leave them where they are and name them: vorn_nginx_certificate, vorn_nginx_certificate_key)
Then, where you run Ansible:
    cd {kit}/ansible && cp inventory.example.yml inventory.yml    # then fill it in
    ansible-playbook provision.yml    # the hosts; haproxy, socat and nginx with the site on the balancer
    ansible-playbook ship.yml -e vorn_release={version} -e vorn_wheel=VORN-WHEEL -e vorn_wheelhouse=WHEELS-DIR
    ansible-playbook activate.yml -e vorn_release={version}"""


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
        self.stdout.write(NEXT_STEPS.format(kit=os.path.abspath(directory), version=__version__))
