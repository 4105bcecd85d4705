# What a vorn process makes of its VORN_* environment: each class of bad value is refused with
# one line naming the variable, and the good values beside it are taken as meant. Pure Python:
# the checks run before Django or a server is loaded, so they are tested without them.
import io
import os
import socket
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from vorn import config, envfile, preflight  # noqa: E402

KEY = "a-deployment-key-that-is-long-and-random-enough-0123456789-XYZ"
PUBLIC = {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": KEY}

# (variable, good values with what they become (attribute, value), bad values)
# Each bad value is tried alone beside an otherwise good environment.
TABLE = [
    ("VORN_DEBUG", [("", ("debug", False)), ("1", ("debug", True)), (" 0 ", ("debug", False)),
                    ("yes", ("debug", True)), ("True", ("debug", True)), ("on", ("debug", True)),
                    ("no", ("debug", False)), ("OFF", ("debug", False)), ("false", ("debug", False))],
     ["2", "maybe", "ture", "y", "enabled"]),
    ("VORN_BEHIND_TLS_PROXY", [("1", ("behind_tls_proxy", True)), ("0", ("behind_tls_proxy", False)),
                               ("TRUE", ("behind_tls_proxy", True))],
     ["-1", "1 1", "tls"]),
    ("VORN_ALLOWED_HOSTS",
     [("vorn.example.org", ("allowed_hosts", ["vorn.example.org"])),
      (" a.example , b.example ", ("allowed_hosts", ["a.example", "b.example"])),
      (".example.org,*", ("allowed_hosts", [".example.org", "*"])),
      ("10.0.0.1,[2001:db8::1]", ("allowed_hosts", ["10.0.0.1", "[2001:db8::1]"])),
      ("", ("allowed_hosts", list(config.LOOPBACK_HOSTS)))],
     # spaces as separators, empty entries, schemes, paths, ports, characters no host has
     ["a.example b.example", "a.example;b.example", "a.example,,b.example", "a.example,", ",a.example",
      "https://vorn.example.org", "vorn.example.org/", "vorn.example.org/app", "vorn.example.org:443",
      "vorn_example.org", "vorn..example.org", "-vorn.example.org", "[::1"]),
    ("VORN_CSRF_TRUSTED_ORIGINS",
     [("https://vorn.example.org", ("csrf_trusted_origins", ["https://vorn.example.org"])),
      ("https://vorn.example.org/,http://localhost:8000",
       ("csrf_trusted_origins", ["https://vorn.example.org", "http://localhost:8000"])),
      ("https://*.example.org", ("csrf_trusted_origins", ["https://*.example.org"]))],
     ["vorn.example.org", "//vorn.example.org", "ftp://vorn.example.org", "https://", "https://vorn.example.org/app",
      "https://vorn.example.org?x=1", "https://a.example https://b.example", "https://a.example,,https://b.example"]),
    ("VORN_WORKERS", [("", ("workers", None)), ("1", ("workers", 1)), (" 17 ", ("workers", 17))],
     ["0", "-1", "two", "2.5", "1e3", "99999"]),
    ("VORN_WORKER_TIMEOUT", [("", ("worker_timeout", 30)), ("120", ("worker_timeout", 120))], ["0", "30s"]),
    ("VORN_GRACEFUL_TIMEOUT", [("0", ("graceful_timeout", 0)), ("45", ("graceful_timeout", 45))], ["-5", "soon"]),
    ("VORN_KEEPALIVE", [("", ("keepalive", 75)), ("90", ("keepalive", 90))], ["0", "75.0"]),
    ("VORN_MAX_BODY_SIZE", [("", ("max_body_size", 1048576)), ("10485760", ("max_body_size", 10485760))],
     ["0", "1m", "1 MiB"]),
    ("VORN_BIND",
     [("", ("bind", ["127.0.0.1:8000"])), ("10.0.0.11:8000", ("bind", ["10.0.0.11:8000"])),
      ("[::1]:8000,unix:/run/vorn.sock", ("bind", ["[::1]:8000", "unix:/run/vorn.sock"])),
      ("localhost:80", ("bind", ["localhost:80"]))],
     ["10.0.0.11", "10.0.0.11:", ":8000", "10.0.0.11:http", "10.0.0.11:70000", "::1:8000", "[nothost]:80",
      "http://10.0.0.11:8000", "unix:"]),
    ("VORN_FORWARDED_ALLOW_IPS",
     [("", ("forwarded_allow_ips", ["127.0.0.1"])), ("10.0.0.2,10.0.1.0/24", ("forwarded_allow_ips",
                                                                              ["10.0.0.2", "10.0.1.0/24"])),
      ("*", ("forwarded_allow_ips", ["*"]))],
     ["nginx.internal", "10.0.0.2 10.0.0.3", "10.0.0.256", "10.0.0.2,"]),
    ("VORN_LOG_LEVEL", [("", ("log_level", "INFO")), ("warning", ("log_level", "WARNING")),
                        ("DEBUG", ("log_level", "DEBUG"))],
     ["verbose", "WARN", "20", "info,debug"]),
    ("VORN_LOG_FORMAT", [("", ("log_format", "text")), ("JSON", ("log_format", "json"))], ["xml", "jsonl"]),
    ("VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST", [("", ("unsafe_debug", False)), ("1", ("unsafe_debug", True))], ["sure"]),
]
# Where a variable's values are tried when it is not beside PUBLIC: debug belongs on loopback.
BESIDE = {"VORN_DEBUG": {}}

# The secret key matters where others can reach the site: debug off and any host beyond loopback.
DEV = config.DEV_SECRET_KEY
KEY_CASES = [
    # (label, environment, refused)
    ("loopback, no key", {}, False),
    ("loopback named, no key", {"VORN_ALLOWED_HOSTS": "localhost,127.0.0.1,[::1]"}, False),
    ("public, strong key", PUBLIC, False),
    ("public, debug on and exposed on purpose, no key",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_DEBUG": "1", "VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST": "1"}, True),
    ("public, no key", {"VORN_ALLOWED_HOSTS": "vorn.example.org"}, True),
    ("public, blank key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "   "}, True),
    ("public, the development key", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": DEV}, True),
    ("public, an earlier development key",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org",
      "VORN_SECRET_KEY": "vorn-insecure-development-key-do-not-use-in-production"}, True),
    ("public, three characters", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "abc"}, True),
    ("public, 49 characters", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": KEY[:49]}, True),
    ("public, exactly 50 characters", {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": KEY[:50]}, False),
    ("public, long but 4 different characters",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "abcd" * 20}, True),
    ("public, long with 5 different characters",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "abcde" * 20}, False),
    ("public, Django's generated development prefix",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "django-insecure-" + KEY}, True),
    ("any host, no key", {"VORN_ALLOWED_HOSTS": "*"}, True),
    ("loopback and one public host, no key", {"VORN_ALLOWED_HOSTS": "localhost,.example.org"}, True),
    ("the placeholder of the example environment file",
     {"VORN_ALLOWED_HOSTS": "vorn.example.org", "VORN_SECRET_KEY": "replace-with-the-output-of-the-command-above"},
     True),
]

# HSTS beyond this site is opted into, and only in combinations a browser honours.
PROXY = dict(PUBLIC, VORN_BEHIND_TLS_PROXY="1")
HSTS_CASES = [
    # (label, environment, (include_subdomains, preload) or None when refused)
    ("behind the proxy, nothing opted into", PROXY, (False, False)),
    ("subdomains", dict(PROXY, VORN_HSTS_INCLUDE_SUBDOMAINS="1"), (True, False)),
    ("subdomains and preload", dict(PROXY, VORN_HSTS_INCLUDE_SUBDOMAINS="1", VORN_HSTS_PRELOAD="1"), (True, True)),
    ("preload without subdomains", dict(PROXY, VORN_HSTS_PRELOAD="1"), None),
    ("subdomains without the proxy", dict(PUBLIC, VORN_HSTS_INCLUDE_SUBDOMAINS="1"), None),
    ("opted out explicitly without the proxy", dict(PUBLIC, VORN_HSTS_INCLUDE_SUBDOMAINS="0"), (False, False)),
    ("switch misspelt", dict(PROXY, VORN_HSTS_PRELOAD="yse"), None),
]


def refusal(environ):
    """The line and exit status a start with `environ` is refused with, or None when it starts."""
    stream = io.StringIO()
    try:
        try:
            config.Config(environ)
        except config.ConfigError as err:
            config.refuse(err, stream=stream)
    except SystemExit as stop:
        return stream.getvalue(), stop.code
    return None


class ValuesTable(unittest.TestCase):
    def assert_refused(self, environ, name):
        refused = refusal(environ)
        self.assertIsNotNone(refused, "started with %r" % environ)
        text, status = refused
        self.assertEqual(status, 78)
        self.assertTrue(text.startswith("vorn: ") and text.endswith("\n") and text.count("\n") == 1, text)
        self.assertIn(name, text)

    def test_each_class_of_value(self):
        for name, goods, bads in TABLE:
            beside = BESIDE.get(name, PUBLIC)
            for value, (attribute, expected) in goods:
                with self.subTest(variable=name, good=value):
                    self.assertEqual(getattr(config.Config(dict(beside, **{name: value})), attribute), expected)
            for value in bads:
                with self.subTest(variable=name, bad=value):
                    self.assert_refused(dict(beside, **{name: value}), name)

    def test_debug_pages_only_where_nobody_else_reaches(self):
        unsafe = "VORN_UNSAFE_DEBUG_ON_PUBLIC_HOST"
        cases = [
            # (label, environment, refused for: the variable the line names, or None when it starts)
            ("loopback", {"VORN_DEBUG": "1"}, None),
            ("loopback named", {"VORN_DEBUG": "1", "VORN_ALLOWED_HOSTS": "localhost,[::1]"}, None),
            ("public host with a strong key", dict(PUBLIC, VORN_DEBUG="1"), "VORN_DEBUG"),
            ("public host, no key", {"VORN_DEBUG": "1", "VORN_ALLOWED_HOSTS": "vorn.example.org"}, "VORN_DEBUG"),
            ("any host", dict(PUBLIC, VORN_DEBUG="yes", VORN_ALLOWED_HOSTS="*"), "VORN_DEBUG"),
            ("loopback and one public host", dict(PUBLIC, VORN_DEBUG="on", VORN_ALLOWED_HOSTS="localhost,.example.org"),
             "VORN_DEBUG"),
            ("public host, exposed on purpose", dict(PUBLIC, VORN_DEBUG="1", **{unsafe: "1"}), None),
            ("exposed on purpose still needs the key",
             {"VORN_DEBUG": "1", "VORN_ALLOWED_HOSTS": "vorn.example.org", unsafe: "1"}, "VORN_SECRET_KEY"),
            ("the switch alone turns nothing on", dict(PUBLIC, **{unsafe: "1"}), None),
        ]
        for label, environ, refused in cases:
            with self.subTest(label):
                if refused:
                    self.assert_refused(environ, refused)
                    self.assertTrue(refusal(environ)[0].startswith("vorn: " + refused), refusal(environ)[0])
                else:
                    self.assertIsNone(refusal(environ))
                    self.assertEqual(config.Config(environ).debug, environ.get("VORN_DEBUG") == "1")

    def test_secret_key_on_a_public_host(self):
        for label, environ, refused in KEY_CASES:
            with self.subTest(label):
                if refused:
                    self.assert_refused(environ, "VORN_SECRET_KEY")
                    self.assertNotIn(environ.get("VORN_SECRET_KEY", "").strip() or "\0", refusal(environ)[0],
                                     "the refusal repeats the key")
                else:
                    self.assertIsNone(refusal(environ))

    def test_hsts_opt_ins(self):
        for label, environ, outcome in HSTS_CASES:
            with self.subTest(label):
                if outcome is None:
                    self.assert_refused(environ, "VORN_HSTS_")
                else:
                    got = config.Config(environ)
                    self.assertEqual((got.hsts_include_subdomains, got.hsts_preload), outcome)


class EnvironmentFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vorn-envfile-")
        self.addCleanup(self.tmp.cleanup)

    def write(self, text, name="vorn.env"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_values_comments_quotes_and_precedence(self):
        path = self.write("# comment\n; comment too\n\nVORN_ALLOWED_HOSTS = vorn.example.org\n"
                          "VORN_SECRET_KEY=\"%s\"\nVORN_WORKERS='3'\nVORN_BIND=10.0.0.11:8000\n" % KEY)
        environ = {"VORN_ENV_FILE": path, "VORN_BIND": "127.0.0.1:9000"}
        self.assertEqual(envfile.load_env_file(environ), path)
        got = config.Config(environ)
        self.assertEqual((got.allowed_hosts, got.secret_key, got.workers), (["vorn.example.org"], KEY, 3))
        # What the process was started with wins, as a unit's Environment= over nothing.
        self.assertEqual(got.bind, ["127.0.0.1:9000"])
        # Read once: gunicorn rereads its configuration on HUP, the environment stays.
        with open(path, "a") as f:
            f.write("VORN_WORKERS=9\n")
        self.assertIsNone(envfile.load_env_file(environ))
        self.assertEqual(config.Config(environ).workers, 3)

    def test_refused_files(self):
        cases = [
            ("missing file", os.path.join(self.tmp.name, "absent.env"), "cannot read"),
            ("line without =", self.write("VORN_DEBUG=0\nexport VORN_DEBUG\n", "a.env"), "a.env:2"),
            ("bad name", self.write("VORN-DEBUG=1\n", "b.env"), "b.env:1"),
            ("bad value inside", self.write("VORN_WORKERS=lots\n", "c.env"), "VORN_WORKERS"),
        ]
        for label, path, said in cases:
            with self.subTest(label):
                environ = {"VORN_ENV_FILE": path}
                stderr = io.StringIO()
                real, sys.stderr = sys.stderr, stderr
                try:
                    with self.assertRaises(SystemExit) as stop:
                        envfile.checked(environ, env_file=True)
                finally:
                    sys.stderr = real
                self.assertEqual(stop.exception.code, 78)
                self.assertEqual(stderr.getvalue().count("\n"), 1, stderr.getvalue())
                self.assertIn(said, stderr.getvalue())

    def test_which_file_is_read_and_said(self):
        # The host's default file stands for /etc/vorn/vorn.env: read by the host's commands
        # (gunicorn with the kit's configuration, python -m vorn), not by development.
        deployed = self.write("VORN_ALLOWED_HOSTS=deployed.example\nVORN_SECRET_KEY=%s\n" % KEY, "deployed.env")
        mine = self.write("VORN_WORKERS=2\n", "mine.env")
        missing = os.path.join(self.tmp.name, "absent.env")
        loopback = list(config.LOOPBACK_HOSTS)
        cases = [
            # (label, environment, the host's default, allowed hosts, what the one line says)
            ("development reads no default", {}, None, loopback, "no environment file (development"),
            ("the host's command reads its default", {}, deployed, ["deployed.example"],
             "environment file %s (the host's default)" % deployed),
            ("VORN_ENV_FILE wins over the default", {"VORN_ENV_FILE": mine}, deployed, loopback,
             "environment file %s (named by VORN_ENV_FILE)" % mine),
            ("VORN_ENV_FILE empty: none at all", {"VORN_ENV_FILE": ""}, deployed, loopback,
             "no environment file (VORN_ENV_FILE is empty)"),
            ("no file where the default would be", {}, missing, loopback, "%s does not exist" % missing),
        ]
        for label, environ, default, hosts, said in cases:
            with self.subTest(label):
                environ = dict(environ)
                stream = io.StringIO()
                got = envfile.checked(environ, env_file=True, default=default, stream=stream)
                self.assertEqual(got.allowed_hosts, hosts)
                self.assertEqual(len(stream.getvalue().splitlines()), 1, stream.getvalue())
                self.assertIn(said, stream.getvalue())
                # Said once per process tree: a gunicorn worker inherits the marks and is quiet.
                again = io.StringIO()
                envfile.checked(environ, env_file=True, default=default, stream=again)
                self.assertEqual(again.getvalue(), "")

    def test_refusal_names_the_file_it_came_from(self):
        # A copy checked before it replaces the real file (provision.yml) is called by the real
        # file's name, in a refused value and in a refused line alike.
        value = self.write("VORN_ALLOWED_HOSTS=vorn.example.org\n")
        line = self.write("VORN_ALLOWED_HOSTS=vorn.example.org\nexport VORN_DEBUG\n", "line.env")
        real = "/etc/vorn/vorn.env"
        cases = [
            # (label, file, VORN_ENV_FILE_CHECKED_AS, the line's start, the file it names)
            ("a refused value", value, None, "vorn: VORN_SECRET_KEY", "(environment file %s)" % value),
            ("a refused value, in a copy", value, real, "vorn: VORN_SECRET_KEY", "(environment file %s)" % real),
            ("a refused line, in a copy", line, real, "vorn: %s:2: not NAME=VALUE" % real, real),
            ("empty: the copy's own name", value, " ", "vorn: VORN_SECRET_KEY", "(environment file %s)" % value),
        ]
        for label, path, named, start, names in cases:
            with self.subTest(label):
                environ = {"VORN_ENV_FILE": path}
                if named is not None:
                    environ[envfile.CHECKED_AS] = named
                stream = io.StringIO()
                with self.assertRaises(SystemExit) as stop:
                    envfile.checked(environ, env_file=True, stream=stream)
                said = stream.getvalue()
                self.assertEqual(stop.exception.code, 78)
                self.assertEqual(said.count("\n"), 1, said)
                self.assertTrue(said.startswith(start), said)
                self.assertIn(names, said)
                if named and named.strip():
                    self.assertNotIn(path, said)

    def test_a_checked_copy_is_said_as_the_real_file(self):
        path = self.write("VORN_WORKERS=2\n", "copy.env")
        environ = {"VORN_ENV_FILE": path, envfile.CHECKED_AS: "/etc/vorn/vorn.env"}
        stream = io.StringIO()
        self.assertEqual(envfile.checked(environ, env_file=True, stream=stream).workers, 2)
        self.assertIn("environment file /etc/vorn/vorn.env (its new version, VORN_ENV_FILE=%s, checked" % path,
                      stream.getvalue())

    def test_no_file(self):
        # VORN_ENV_FILE empty: none, not even the default one.
        environ = {"VORN_ENV_FILE": ""}
        self.assertIsNone(envfile.load_env_file(environ))
        self.assertEqual(config.Config(environ).allowed_hosts, list(config.LOOPBACK_HOSTS))


class StartChecks(unittest.TestCase):
    """What the gunicorn master finds out by trying, before a worker starts."""

    def listening(self):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        self.addCleanup(sock.close)
        return sock

    def test_a_port_in_use_is_retried_as_gunicorn_retries_it(self):
        held = self.listening()
        bind = "127.0.0.1:%d" % held.getsockname()[1]
        with self.assertRaises(config.ConfigError) as refused:
            preflight.check_binds([bind], tries=3, pause=0.05)
        self.assertIn("the port is taken", str(refused.exception))
        # The old workers of a crashed master let it go a moment later: the start goes on.
        threading.Timer(0.2, held.close).start()
        preflight.check_binds([bind], tries=10, pause=0.1)
        # The check lets the port go again: gunicorn binds it next.
        preflight.check_binds([bind], tries=1)

    def test_pid_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("unset", None, None),
                ("absolute, in a directory that exists", os.path.join(tmp, "g.pid"), None),
                ("relative", "run/g.pid", "is relative"),
                ("in a missing directory", os.path.join(tmp, "absent", "g.pid"), "does not exist"),
                ("a directory", tmp, "is a directory"),
            ]
            for label, path, refused in cases:
                with self.subTest(label):
                    if refused is None:
                        preflight.check_pidfile(path)
                    else:
                        with self.assertRaises(config.ConfigError) as error:
                            preflight.check_pidfile(path)
                        self.assertTrue(str(error.exception).startswith("VORN_PIDFILE"), error.exception)
                        self.assertIn(refused, str(error.exception))


if __name__ == "__main__":
    unittest.main()
