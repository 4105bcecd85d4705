# What an operator and a client meet at a host started with the kit's gunicorn configuration,
# from the installed wheel in a fresh venv: a table of requests over every route and method,
# each form encoding, odd bodies and headers, framing, charsets and header lists a hostile client
# sends, none answered 5xx and each refusal one log line with the request's id, sent directly and
# again through nginx and HAProxy as the kit configures them; the guards of vorn.serve beyond one
# answer (X-Forwarded-Proto from the allowed proxy only, a connection closed after a body framed
# two ways, a body over the limit refused before more is read); a table of configurations that cannot work, each refused by the master
# with one line and status 78 before a worker starts; a reload that serves the code installed
# since the start; and, through nginx in a network namespace of the test's own, one id that finds
# a refused request in nginx's log and in the host's.
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from devtools import packaging
from tests.deploy import kit
from tests.site.test_start import GUNICORN_CONF, KEY, Process, base_env, fetch
from tests.support import serving

SITE = "vorn.test"
# The production environment behind nginx: a public name, a key, TLS at the proxy.
DEPLOYED = {"VORN_ALLOWED_HOSTS": SITE, "VORN_SECRET_KEY": KEY, "VORN_BEHIND_TLS_PROXY": "1",
            "VORN_CSRF_TRUSTED_ORIGINS": "https://" + SITE, "VORN_WORKERS": "2"}
# What nginx adds to every request it passes on (deploy/nginx/proxy.conf).
PROXIED = {"Host": SITE, "X-Forwarded-Proto": "https", "X-Forwarded-For": "192.0.2.7"}
REQUEST_TIMEOUT = 20


def raw_request(port, head, body=b"", truncate=False):
    """(final status or None, response bytes) of one request written as bytes, read until the
    server closes (every request says Connection: close); truncate: the client stops sending
    after the body it has, short of its Content-Length."""
    chunks = []
    with socket.create_connection((serving.HOST, port), timeout=REQUEST_TIMEOUT) as sock:
        try:
            sock.sendall(head + body)
            if truncate:
                sock.shutdown(socket.SHUT_WR)
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except (ConnectionResetError, BrokenPipeError, socket.timeout):
            pass
    data = b"".join(chunks)
    # An interim 100 Continue comes before the answer.
    statuses = [int(s) for s in re.findall(rb"(?m)^HTTP/1\.[01] (\d{3}) ", data) if not s.startswith(b"1")]
    return (statuses[0] if statuses else None), data


def multipart(parts, boundary="vornboundary"):
    """A multipart/form-data body: parts are (name, value bytes, filename or None)."""
    out = b""
    for name, value, filename in parts:
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        out += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode("utf-8") + b"\r\n"
        if filename:
            out += b"Content-Type: application/octet-stream\r\n"
        out += b"\r\n" + value + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n"


def table(token, cookie):
    """The request table: (label, method, path, headers, body, expected status, a tuple of them,
    or None for any 2xx/4xx, truncated) for a client holding the CSRF token and its cookie."""
    csrf = {"Cookie": cookie, "X-CSRFToken": token, "Origin": "https://" + SITE,
            "Referer": "https://%s/" % SITE}
    form_token = {"Cookie": cookie, "Origin": "https://" + SITE, "Referer": "https://%s/" % SITE}

    def mp(parts, boundary="vornboundary"):
        return {"Content-Type": "multipart/form-data; boundary=" + boundary}, multipart(parts, boundary)

    upload = mp([("csrfmiddlewaretoken", token.encode(), None), ("note", "café".encode(), None),
                 ("file", bytes(range(256)) * 64, "../../etc/ünïcode.bin")])
    fields_only = mp([("csrfmiddlewaretoken", token.encode(), None), ("a", b"1", None), ("a", b"2", None)])
    big = b"x" * (3 * 1024 * 1024)
    # The body limit of a host (VORN_MAX_BODY_SIZE's default, nginx's client_max_body_size).
    limit = 1024 * 1024
    form_mp = dict(form_token, **{"X-CSRFToken": token})
    plain_mp = multipart([("a", b"1", None)])
    # (label, method, path, headers, body, expected status or None for any 2xx/4xx, truncated)
    cases = []
    for path in ("/", "/health", "/async", "/echo", "/no-such-page", "/echo/", "//", "/caf%C3%A9", "/%ff%fe",
                 "/%00", "/..%2f..%2fetc%2fpasswd", "/health?" + "q=1&" * 500):
        for method in ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "BREW"):
            cases.append(("%s %s" % (method, path[:40]), method, path, csrf, b"", None, False))
    cases += [
        ("urlencoded form with its token", "POST", "/echo",
         dict(form_token, **{"Content-Type": "application/x-www-form-urlencoded"}),
         ("csrfmiddlewaretoken=%s&a=1&b=%%C3%%A9" % token).encode(), 200, False),
        ("urlencoded, malformed", "POST", "/echo", dict(csrf, **{"Content-Type": "application/x-www-form-urlencoded"}),
         b"a=%zz&&=b&c&%%%=\xff\xfe", 200, False),
        ("urlencoded, an unknown charset", "POST", "/echo",
         dict(csrf, **{"Content-Type": "application/x-www-form-urlencoded; charset=no-such-charset"}), b"a=1", 200,
         False),
        ("urlencoded, too many fields", "POST", "/echo", dict(csrf, **{"Content-Type": "application/x-www-form-urlencoded"}),
         b"&".join(b"f%d=1" % i for i in range(1500)), 400, False),
        ("multipart with a file and its token", "POST", "/echo", dict(form_token, **upload[0]), upload[1], 200, False),
        ("multipart, fields only", "POST", "/echo", dict(form_token, **fields_only[0]), fields_only[1], 200, False),
        ("multipart without a boundary", "POST", "/echo", dict(csrf, **{"Content-Type": "multipart/form-data"}),
         b"--x\r\n\r\n", 400, False),
        ("multipart, boundary not in the body", "POST", "/echo", dict(csrf, **mp([])[0]), b"garbage\r\n", None, False),
        ("multipart, a part without its disposition", "POST", "/echo", dict(csrf, **mp([])[0]),
         b"--vornboundary\r\nX-Odd: 1\r\n\r\nvalue\r\n--vornboundary--\r\n", None, False),
        ("multipart, no closing boundary", "POST", "/echo", dict(csrf, **mp([])[0]),
         b'--vornboundary\r\nContent-Disposition: form-data; name="a"\r\n\r\nvalue', None, False),
        ("multipart, a boundary too long", "POST", "/echo", dict(csrf, **{"Content-Type": "multipart/form-data; boundary=" + "b" * 5000}),
         b"--" + b"b" * 5000 + b"--\r\n", None, False),
        ("multipart, a file too large", "POST", "/echo", dict(csrf, **dict(mp([])[0], **{
            "Content-Length": str(len(multipart([("file", big, "big.bin")])))})), b"", 413, False),
    ] + [
        ("multipart, charset=%s on %s" % (charset, path), "POST", path,
         dict(form_mp, **{"Content-Type": "multipart/form-data; boundary=vornboundary; charset=" + charset}),
         plain_mp, 400, False)
        for charset in ("idna", "rot13", "hex", "undefined") for path in ("/echo", "/", "/health")
    ] + [
        ("raw bytes", "POST", "/echo", dict(csrf, **{"Content-Type": "application/octet-stream"}),
         bytes(range(256)) * 16, 200, False),
        ("JSON", "POST", "/echo", dict(csrf, **{"Content-Type": "application/json"}), b'{"a": [1, 2]}', 200, False),
        ("JSON, malformed and not UTF-8", "POST", "/echo", dict(csrf, **{"Content-Type": "application/json"}),
         b'{"a": \xff', 200, False),
        ("text", "POST", "/echo", dict(csrf, **{"Content-Type": "text/plain; charset=utf-8"}), "héllo".encode(), 200,
         False),
        ("no content type", "POST", "/echo", csrf, b"hello", 200, False),
        ("a content type that is none", "POST", "/echo", dict(csrf, **{"Content-Type": "\x7f;;==;"}), b"a=1", None,
         False),
        ("empty body", "POST", "/echo", csrf, b"", 200, False),
        # Refused from the declared length, before a byte of the body is sent or read.
        ("raw body too large", "POST", "/echo", dict(csrf, **{"Content-Type": "application/octet-stream",
                                                               "Content-Length": str(len(big))}), b"", 413, False),
        ("a body of 200 MiB declared", "POST", "/health", {"Content-Length": str(200 << 20)}, b"", 413, False),
        ("a body at the limit", "POST", "/echo", dict(csrf, **{"Content-Type": "application/octet-stream"}),
         b"x" * limit, 200, False),
        ("chunked, past the limit", "POST", "/echo", dict(csrf, **{"Transfer-Encoding": "chunked"}),
         b"%x\r\n" % (limit + 10) + b"x" * (limit + 10) + b"\r\n0\r\n\r\n", 413, False),
        # Framing: a body framed two ways is refused (the connection is closed: below).
        ("Content-Length with Transfer-Encoding", "POST", "/echo",
         dict(csrf, **{"Content-Length": "5", "Transfer-Encoding": "chunked"}), b"5\r\nhello\r\n0\r\n\r\n", 400,
         False),
        ("Transfer-Encoding: gzip, chunked", "POST", "/echo", dict(csrf, **{"Transfer-Encoding": "gzip, chunked"}),
         b"5\r\nhello\r\n0\r\n\r\n", None, False),
        # Charsets and header parameters the framework cannot decode.
        ("urlencoded, ISO-8859-1", "POST", "/echo",
         dict(form_mp, **{"Content-Type": "application/x-www-form-urlencoded; charset=ISO-8859-1"}), b"a=%E9&b=1",
         None, False),
        ("Content-Type, an RFC 2231 charset unknown", "POST", "/echo",
         dict(csrf, **{"Content-Type": "text/plain; charset*=nosuch''x"}), b"x", 400, False),
        ("Content-Type, RFC 2231 continuations mixed", "GET", "/health", {"Content-Type": "x; a*=b; a*0=c"}, b"", 400,
         False),
        ("Content-Type, an RFC 2231 value punycode cannot decode", "GET", "/", {"Content-Type": "x; a*=punycode''%ff"},
         b"", 400, False),
        # Header lists that cost the event loop time growing with their square, and many fields.
        ("Content-Type of 64,000 separators", "POST", "/echo", dict(csrf, **{"Content-Type": "x" + ";" * 64000}), b"",
         None, False),
        # 431 from vorn.serve, or 400 from a server that caps header lines itself.
        ("Content-Type over 8 KB", "POST", "/echo", dict(csrf, **{"Content-Type": "x" + "; a" * 2800}), b"", (400, 431),
         False),
        ("Content-Type of 1.5 KB", "POST", "/echo", dict(csrf, **{"Content-Type": "x" + ";a" * 750}), b"", 400, False),
        ("150 header fields", "GET", "/", {"X-F%d" % i: "1" for i in range(150)}, b"", 431, False),
        ("a request line with HTTP/2.0", "GET", "/health", {"Version": "HTTP/2.0"}, b"", None, False),
        # A client asking to upgrade gets the page, and the operator no advice to install a package.
        ("Upgrade: websocket", "GET", "/", {"Connection": "Upgrade", "Upgrade": "websocket",
                                             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
                                             "Sec-WebSocket-Version": "13"}, b"", None, False),
        ("Upgrade: h2c", "GET", "/", {"Connection": "Upgrade, HTTP2-Settings", "Upgrade": "h2c",
                                       "HTTP2-Settings": "AAMAAABkAARAAAAAAAIAAAAA"}, b"", None, False),
        # An 8-bit terminal escape (CSI, U+009B) in the path: escaped in the log like C0.
        ("a path that holds a C1 control", "GET", "/nope%C2%9B[31mred", {}, b"", 404, False),
        ("a request line that is no HTTP", "GET", "/ bad request line", {}, b"", 400, False),
        ("chunked", "POST", "/echo", dict(csrf, **{"Transfer-Encoding": "chunked"}), b"5\r\nhello\r\n0\r\n\r\n", 200,
         False),
        ("chunked, malformed", "POST", "/echo", dict(csrf, **{"Transfer-Encoding": "chunked"}), b"zz\r\nhello\r\n0\r\n\r\n",
         None, False),
        ("truncated body", "POST", "/echo", dict(csrf, **{"Content-Length": "1000"}), b"only this", None, True),
        ("truncated multipart", "POST", "/echo", dict(form_token, **dict(upload[0], **{"Content-Length": str(len(upload[1]))})),
         upload[1][:len(upload[1]) // 2], None, True),
        ("Content-Length not a number", "POST", "/echo", dict(csrf, **{"Content-Length": "ten"}), b"0123456789", 400,
         False),
        ("no CSRF token", "POST", "/echo", {"Content-Type": "application/octet-stream"}, b"hello", 403, False),
        ("a forged CSRF token", "POST", "/echo", dict(csrf, **{"X-CSRFToken": "A" * len(token)}), b"hello", 403, False),
        ("a token of the wrong length", "POST", "/echo", dict(csrf, **{"X-CSRFToken": "short"}), b"hello", 403, False),
        ("another origin", "POST", "/echo", dict(csrf, Origin="https://evil.example"), b"hello", 403, False),
        ("a host not served", "GET", "/health", {"Host": "evil.example"}, b"", 400, False),
        ("a host with a port", "GET", "/health", {"Host": SITE + ":443"}, b"", 200, False),
        ("a host that is no host name", "GET", "/health", {"Host": "vorn test/../"}, b"", 400, False),
        ("no Host (HTTP/1.0)", "GET", "/health", {"Host": None}, b"", 400, False),
        ("a cookie that is garbage", "GET", "/echo", {"Cookie": "csrftoken=\x01\x02; ;;=;=x; a"}, b"", 200, False),
        ("many cookies", "GET", "/", {"Cookie": "; ".join("c%d=%d" % (i, i) for i in range(300))}, b"", 200, False),
        ("a long header", "GET", "/", {"X-Long": "y" * 7000}, b"", 200, False),
        ("a header of Latin-1 bytes", "GET", "/", {"X-Latin": "caf\xe9"}, b"", 200, False),
        ("X-Forwarded-Proto garbage", "GET", "/health", {"X-Forwarded-Proto": "https, http, \x01"}, b"", None, False),
        ("X-Forwarded-For garbage", "GET", "/", {"X-Forwarded-For": "not an address, ::zz"}, b"", 200, False),
        ("Expect: 100-continue", "POST", "/echo", dict(csrf, Expect="100-continue"), b"hello", 200, False),
        ("a range", "GET", "/", {"Range": "bytes=5-1,zz"}, b"", 200, False),
        ("a request id a client made up", "GET", "/nope", {"X-Request-ID": "<script>\x01"}, b"", 404, False),
        # A line of its own in the log, were the path written as it decodes.
        ("a path that holds a line break", "GET", "/nope%0A1999-01-01T00:00:00.000Z%20ERROR%20forged", {}, b"", 404,
         False),
    ]
    return cases


def encode(rid, method, path, headers, body, base=PROXIED):
    """A row's request head as bytes, with its id; a header valued None is left out."""
    fields = dict(base, **{"X-Request-ID": rid, "Connection": "close"})
    fields.update(headers)
    version = fields.pop("Version", None) or ("HTTP/1.0" if fields.get("Host") is None else "HTTP/1.1")
    lines = ["%s %s %s" % (method, path, version)]
    for name, value in fields.items():
        if value is not None:
            lines.append("%s: %s" % (name, value))
    if "Content-Length" not in fields and "Transfer-Encoding" not in fields and (body or method == "POST"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


VENV = {}


def setUpModule():
    work = Path(tempfile.mkdtemp(prefix="vorn-edges-"))
    # The service user (nobody, below) reads the venv and starts in this directory.
    os.chmod(str(work), 0o755)
    VENV["work"] = work
    VENV["python"] = packaging.fresh_venv(sys.executable, work / "venv", extras=("gunicorn", "uvicorn"))


def tearDownModule():
    if "work" in VENV:
        shutil.rmtree(str(VENV["work"]), ignore_errors=True)


class HostOfTheKit(unittest.TestCase):
    """The fresh venv with the installed wheel and gunicorn, shared by the tests below."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=str(VENV["work"])))
        os.chmod(str(cls.work), 0o755)
        cls.python = VENV["python"]

    def start(self, env, port, argv_prefix=()):
        server = Process(list(argv_prefix) + [self.python, "-m", "gunicorn", "-c", GUNICORN_CONF], env, self.work)
        self.addCleanup(server.close)
        return server

    def assert_server_log(self, server, results, direct=True):
        """Stops the server and checks what it wrote since it started; returns its log."""
        server.stop()
        log = server.stderr()
        started = log.index("Started server process")
        lines = [line for line in log[started:].splitlines()[1:] if line.strip()]
        self.assertNotIn("Traceback", log)
        self.assertNotIn("Internal Server Error", log)
        self.assert_log(log, results, lines, direct)
        return log

    def assert_log(self, log, results, lines, direct=True):
        """At most one line about each request of the table (results: id -> (label, status)),
        only about the refused ones, each with an id; controls escaped."""
        refused = [rid for rid, (_, status) in results.items() if status is not None and 400 <= status < 500]
        for rid, (label, status) in sorted(results.items()):
            with self.subTest(label, id=rid, log=True):
                said = [line for line in lines if "[%s]" % rid in line]
                self.assertLessEqual(len(said), 1, said)
                if said:
                    self.assertIn(rid, refused, said)
        # Every line about a request carries an id: the proxy's, or one made on the host (the
        # server's refusal of what is no HTTP never reaches the application, and gets its own).
        about = [line for line in lines if " WARNING " in line or " ERROR " in line]
        self.assertEqual([line for line in about if "] [-] " in line], [])
        unknown = [line for line in about if not any("[%s]" % rid in line for rid in results)]
        self.assertTrue(all("Invalid HTTP request received (" in line for line in unknown), "\n".join(unknown))
        silent = [rid for rid in refused if not any("[%s]" % rid in line for line in lines)]
        self.assertLessEqual(len(unknown), len(silent), "\n".join(unknown))
        # The made-up id is not repeated into the log; the refusal is there without it.
        self.assertNotIn("<script>", log)
        self.assertNotRegex(log, r"(?m)^1999-01-01")
        # Controls escaped, C1 included; no advice about WebSocket packages.
        self.assertEqual(re.findall(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", log), [])
        if direct:
            self.assertIn("\\x9b[31mred", log)
        self.assertNotIn("WebSocket", log)
        self.assertNotIn("upgrade request", log)


class RequestTable(HostOfTheKit):
    def test_every_request_gets_2xx_or_4xx_and_a_refusal_one_line(self):
        port = serving.free_port()
        server = self.start(base_env(VORN_BIND="127.0.0.1:%d" % port, **DEPLOYED), port)
        server.wait_ready(port, host=SITE)
        status, headers, body = fetch(port, "/echo", headers=PROXIED)
        self.assertEqual(status, 200, body)
        token = json.loads(body.decode())["csrf_token"]
        cookie = headers["Set-Cookie"].split(";")[0]
        cases = table(token, cookie)
        results = {}
        for n, (label, method, path, headers, body, expected, truncated) in enumerate(cases):
            rid = "table-%03d" % n
            head = encode(rid, method, path, headers, body)
            with self.subTest(label, id=rid):
                status, data = raw_request(port, head, body, truncate=truncated)
                # The id the host answered with, where it made one (the client's was not one).
                made = re.search(rb"(?mi)^x-request-id: ([0-9a-f]{32})\r$", data)
                results[made.group(1).decode() if made else rid] = (label, status)
                self.assertNotEqual(status, 500, data[:300])
                if truncated:
                    self.assertTrue(status is None or 400 <= status < 500, data[:300])
                elif isinstance(expected, tuple):
                    self.assertIn(status, expected, data[:300])
                elif expected is not None:
                    self.assertEqual(status, expected, data[:300])
                else:
                    self.assertTrue(status is not None and 200 <= status < 500, (status, data[:300]))
                if status == 200 and path == "/echo" and method == "POST":
                    # The body arrived whole (chunked: the five bytes inside the framing).
                    sent = 5 if "Transfer-Encoding" in headers else len(body)
                    self.assertEqual(json.loads(data.rsplit(b"\r\n\r\n", 1)[1].decode())["bytes"], sent)
        self.assertEqual(fetch(port, "/health", headers=PROXIED)[0], 200)
        self.assert_server_log(server, results)


# Sends each request of a table over TLS to the edge on this namespace's loopback and reads the
# answer to the end (stdin: JSON [[head hex, body hex, truncate], ...]; stdout: JSON [[status or
# null, X-Request-ID or null], ...]); stdlib only, run by the site's python inside the namespace.
EDGE_CLIENT = r"""
import json, re, socket, ssl, sys
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
out = []
for head, body, truncate in json.load(sys.stdin):
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", 443), timeout=%(timeout)d) as raw:
            with context.wrap_socket(raw, server_hostname=%(site)r) as sock:
                sock.sendall(bytes.fromhex(head) + bytes.fromhex(body))
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
    except (OSError, ssl.SSLError):
        pass
    statuses = [int(s) for s in re.findall(rb"(?m)^HTTP/1\.[01] (\d{3}) ", data) if not s.startswith(b"1")]
    rid = re.search(rb"(?mi)^x-request-id: (\S+)\r$", data)
    out.append([statuses[0] if statuses else None, rid.group(1).decode() if rid else None])
print(json.dumps(out))
""" % {"timeout": REQUEST_TIMEOUT, "site": SITE}
class ThroughTheEdge(HostOfTheKit):
    """The request table through nginx and HAProxy as the kit configures them, to a host in a
    namespace of its own (tests/deploy/booted.py's network): no 5xx, and on the host at most one
    line about each request, with the id nginx gave it."""

    def test_the_table_through_nginx_and_haproxy(self):
        why = netns_unavailable()
        if why:
            self.skipTest(why)
        for tool in ("haproxy", "ssh-keygen"):
            if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
                self.skipTest("%s is missing: run scripts/setup.sh" % tool)
        from tests.deploy import booted, nginx_site

        net = booted.Network(hosts=0, extra=("edge", "host"))
        try:
            net.__enter__()
        except booted.BootError as err:
            self.skipTest("the test's network cannot be made: " + str(err).splitlines()[0])
        self.addCleanup(net.close)
        edge, host = net.ns("edge"), net.ns("host")
        port = 8000
        server = self.start(base_env(VORN_BIND="%s:%d" % (host.address, port), VORN_FORWARDED_ALLOW_IPS=edge.address,
                                     **DEPLOYED), port, argv_prefix=host.command([]))
        dest = self.work / "edge"
        dest.mkdir()
        try:
            config = kit.render_haproxy(dest, [("h1", host.address, port)], vorn_site=SITE,
                                        vorn_haproxy_bind="127.0.0.1:8080")
        except kit.Unavailable as exc:
            self.skipTest(str(exc))
        edge.run(["haproxy", "-c", "-f", config])
        edge.run(["haproxy", "-D", "-p", dest / "haproxy.pid", "-f", config])
        cert, key = nginx_site.self_signed(dest, SITE)
        nginx = nginx_site.render(dest / "site", name=SITE, cert=cert, key=key,
                                  version=nginx_site.nginx_version(), ipv6=False)
        edge.run(nginx)
        self.addCleanup(edge.run, nginx + ["-s", "stop"], check=False)

        def through(rows):
            proc = edge.run([sys.executable, "-c", EDGE_CLIENT], input=json.dumps(rows), timeout=600)
            return json.loads(proc.stdout)

        deadline = time.monotonic() + 60
        probe = [[encode("probe", "GET", "/echo", {}, b"", base={"Host": SITE}).hex(), "", False]]
        while through(probe)[0][0] != 200:
            self.assertLess(time.monotonic(), deadline, server.stderr())
            time.sleep(0.5)
        # The token and cookie of a GET through the edge.
        got = edge.run(["curl", "-sk", "--max-time", "20", "-D", "-", "--resolve", "%s:443:127.0.0.1" % SITE,
                        "https://%s/echo" % SITE], timeout=60).stdout
        token = json.loads(got.splitlines()[-1])["csrf_token"]
        cookie = re.search(r"(?mi)^set-cookie: ([^;]+);", got).group(1)
        cases = table(token, cookie)
        rows = [[encode("edge-%03d" % n, method, path, headers, body, base={"Host": SITE}).hex(), body.hex(), truncated]
                for n, (label, method, path, headers, body, expected, truncated) in enumerate(cases)]
        answers = through(rows)
        results = {}
        for (label, method, path, headers, body, expected, truncated), (status, rid) in zip(cases, answers):
            with self.subTest(label):
                # nginx refuses what it cannot take with a 4xx or by closing the connection.
                self.assertTrue(status is None or 200 <= status < 500, (label, status))
                if expected == 200:
                    # What a host serves is served through the edge: the scheme the proxies
                    # vouch for is believed (a 301 would say it was not).
                    self.assertEqual(status, 200, label)
                if status is not None:
                    self.assertRegex(rid or "", r"^[0-9a-f]{32}$")
                    results[rid] = (label, status)
        log = self.assert_server_log(server, results, direct=False)
        # Nothing but HTTP reaches a host through the edge: no line the server writes for what is none.
        self.assertNotIn("Invalid HTTP request", log)


class Guards(HostOfTheKit):
    """What the ASGI layer the kit serves (vorn.serve) guards beyond a single answer."""

    def test_forwarded_proto_believed_only_from_the_allowed_proxy(self):
        port = serving.free_port()
        # The allowed proxy is 127.0.0.2: a client on 127.0.0.1 is anyone else.
        server = self.start(base_env(VORN_BIND="127.0.0.1:%d" % port, VORN_FORWARDED_ALLOW_IPS="127.0.0.2",
                                     **DEPLOYED), port)
        server.wait_ready(port, host=SITE)
        for source, status in (("127.0.0.1", 301), ("127.0.0.2", 200)):
            with self.subTest(source=source):
                with socket.socket() as sock:
                    sock.settimeout(REQUEST_TIMEOUT)
                    sock.bind((source, 0))
                    sock.connect((serving.HOST, port))
                    # The front page: /health is never redirected (the proxy probes it over HTTP).
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nX-Forwarded-Proto: https\r\n"
                                 b"Connection: close\r\n\r\n" % SITE.encode())
                    data = b""
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % status), data[:300])
                self.assertEqual(b"strict-transport-security" in data.lower(), status == 200, data[:600])

    def test_content_length_with_transfer_encoding_closes_the_connection(self):
        port = serving.free_port()
        server = self.start(base_env(VORN_BIND="127.0.0.1:%d" % port, **DEPLOYED), port)
        server.wait_ready(port, host=SITE)
        # What follows the chunked body would be a second request on a connection kept open.
        smuggled = b"GET /health HTTP/1.1\r\nHost: %s\r\n\r\n" % SITE.encode()
        status, data = raw_request(port, b"POST /health HTTP/1.1\r\nHost: %s\r\nX-Forwarded-Proto: https\r\n"
                                         b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" % SITE.encode(),
                                   b"0\r\n\r\n" + smuggled)
        self.assertEqual(status, 400, data)
        # raw_request returned: the host closed the connection, having answered once.
        self.assertEqual(len(re.findall(rb"(?m)^HTTP/1\.1 ", data)), 1, data)

    def test_a_body_over_the_limit_is_refused_before_more_is_read(self):
        # The layer around the application the wheel installed, fed a body of 200 MiB in chunks of
        # 64 KiB by a receive that counts what was taken from it: the answer is 413 and no more
        # than the limit (and the chunk that crossed it) was read, declared or chunked.
        driver = r"""
import asyncio, json, os, sys
os.environ.update(DJANGO_SETTINGS_MODULE="vorn.settings", VORN_ENV_FILE="", VORN_MAX_BODY_SIZE="100000")
from vorn.serve import application
out = {}
for declared in (True, False):
    taken = [0]
    async def receive():
        taken[0] += 65536
        return {"type": "http.request", "body": b"x" * 65536, "more_body": taken[0] < 200 << 20}
    sent = []
    async def send(message):
        sent.append(message)
    headers = [(b"host", b"127.0.0.1"), (b"content-type", b"application/octet-stream")]
    headers.append((b"content-length", b"%d" % (200 << 20)) if declared else (b"transfer-encoding", b"chunked"))
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST", "scheme": "http",
             "path": "/echo", "raw_path": b"/echo", "query_string": b"", "root_path": "", "headers": headers,
             "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80)}
    asyncio.run(application(scope, receive, send))
    out["declared" if declared else "chunked"] = [taken[0], sent[0]["status"], dict(sent[0]["headers"])[b"connection"].decode()]
print(json.dumps(out))
"""
        proc = subprocess.run([str(self.python), "-c", driver], cwd=str(self.work), env=base_env(), timeout=120,
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = json.loads(proc.stdout)
        self.assertEqual(out["declared"], [0, 413, "close"])
        taken, status, connection = out["chunked"]
        self.assertEqual((status, connection), (413, "close"))
        self.assertLessEqual(taken, 100000 + 65536)
        # One line for each refusal, with the id the layer made.
        said = [line for line in proc.stderr.splitlines() if "vorn.serve" in line]
        self.assertEqual(len(said), 2, proc.stderr)
        self.assertTrue(all(re.search(r"\[[0-9a-f]{32}\] vorn\.serve: 413 POST /echo: ", line) for line in said), said)


class RefusedBeforeAWorker(HostOfTheKit):
    def refusal(self, env, argv_prefix=()):
        proc = subprocess.run([str(a) for a in list(argv_prefix) + [self.python, "-m", "gunicorn", "-c", GUNICORN_CONF]],
                              env=env, cwd=str(self.work), timeout=120, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        return proc.returncode, proc.stdout, proc.stderr

    def test_settings_that_cannot_work(self):
        taken = socket.socket()
        taken.bind((serving.HOST, 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        port = serving.free_port()
        broken = self.work / "broken_settings"
        broken.mkdir(exist_ok=True)
        (broken / "raising_settings.py").write_text("raise RuntimeError('a fault in the settings module')\n")
        bind = "127.0.0.1:%d" % port
        nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        # (label, environment beyond DEPLOYED, what the line starts with, run as)
        cases = [
            ("address not on this machine", {"VORN_BIND": "192.0.2.11:8000"}, "VORN_BIND: cannot listen on 192.0.2.11:8000",
             ()),
            ("the example's address left in", {"VORN_BIND": "10.0.0.11:8000"}, "VORN_BIND: cannot listen on 10.0.0.11", ()),
            ("port taken", {"VORN_BIND": "127.0.0.1:%d" % taken.getsockname()[1]}, "VORN_BIND: cannot listen", ()),
            ("second address's port taken", {"VORN_BIND": "%s,127.0.0.1:%d" % (bind, taken.getsockname()[1])},
             "VORN_BIND: cannot listen on 127.0.0.1:%d" % taken.getsockname()[1], ()),
            ("socket in a missing directory", {"VORN_BIND": "unix:/nonexistent/vorn.sock"}, "VORN_BIND: unix:", ()),
            ("relative pid file", {"VORN_BIND": bind, "VORN_PIDFILE": "run/vorn.pid"}, "VORN_PIDFILE", ()),
            ("pid file in a missing directory", {"VORN_BIND": bind, "VORN_PIDFILE": "/nonexistent/vorn.pid"},
             "VORN_PIDFILE", ()),
            ("pid file that is a directory", {"VORN_BIND": bind, "VORN_PIDFILE": str(self.work)}, "VORN_PIDFILE", ()),
            ("settings module mistyped", {"VORN_BIND": bind, "DJANGO_SETTINGS_MODULE": "vorn.setings"},
             "DJANGO_SETTINGS_MODULE='vorn.setings' cannot be imported: ModuleNotFoundError", ()),
            ("settings module that raises", {"VORN_BIND": bind, "DJANGO_SETTINGS_MODULE": "raising_settings",
                                             "PYTHONPATH": str(broken)},
             "DJANGO_SETTINGS_MODULE='raising_settings' cannot be imported: RuntimeError: a fault", ()),
            ("debug on a public host", {"VORN_BIND": bind, "VORN_DEBUG": "1"}, "VORN_DEBUG is on", ()),
        ]
        if os.geteuid() == 0 and shutil.which("setpriv") and int(
                Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text()) > 80:
            cases += [
                ("privileged port as the service user", {"VORN_BIND": "127.0.0.1:80"}, "VORN_BIND: cannot listen on "
                 "127.0.0.1:80: ports below 1024", nobody),
                ("pid file where the service user cannot write", {"VORN_BIND": bind, "VORN_PIDFILE": "/root/vorn.pid"},
                 "VORN_PIDFILE", nobody),
            ]
        else:
            print("privileged port and unwritable pid file cases skipped: they need root, setpriv and privileged ports")
        for label, more, line, run_as in cases:
            with self.subTest(label):
                status, out, err = self.refusal(base_env(**dict(DEPLOYED, **more)), run_as)
                self.assertEqual(status, 78, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("vorn: " + line), lines[0])

    def test_the_same_settings_start_and_say_which_file(self):
        port = serving.free_port()
        env_file = self.work / "host.env"
        env_file.write_text("VORN_BIND=127.0.0.1:%d\nVORN_PIDFILE=%s\n" % (port, self.work / "gunicorn.pid"))
        server = self.start(base_env(VORN_ENV_FILE=str(env_file), **DEPLOYED), port)
        server.wait_ready(port, host=SITE)
        self.assertTrue((self.work / "gunicorn.pid").exists())
        first = server.stderr().splitlines()[0]
        self.assertRegex(first, r"^\S+Z INFO \[\d+\] \[-\] vorn\.config: environment file %s \(named by "
                                r"VORN_ENV_FILE\); variables set in the process win over it$" % re.escape(str(env_file)))
        # Said by the master alone, not again by each worker.
        self.assertEqual(server.stderr().count("vorn.config: "), 1, server.stderr())


class ReloadServesTheInstalledCode(HostOfTheKit):
    def test_hup_after_an_upgrade_serves_the_new_code(self):
        port = serving.free_port()
        server = self.start(base_env(VORN_BIND="127.0.0.1:%d" % port, **dict(DEPLOYED, VORN_WORKERS="1")), port)
        server.wait_ready(port, host=SITE)
        self.assertNotIn(b"upgraded", fetch(port, "/", headers=PROXIED)[2])
        out = subprocess.run([str(self.python), "-c", "import vorn.views; print(vorn.views.__file__)"], cwd="/",
                             env=base_env(), capture_output=True, text=True, timeout=60)
        views = Path(out.stdout.strip())
        text = views.read_text()
        self.assertIn("JSON health check", text)
        # The upgrade, as pip leaves it: a new file in place of the old one.
        self.addCleanup(views.write_text, text)
        views.write_text(text.replace("JSON health check", "JSON health check, upgraded"))
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 40
        body = b""
        while time.monotonic() < deadline:
            try:
                body = fetch(port, "/", headers=PROXIED)[2]
            except OSError:
                body = b""
            if b"upgraded" in body:
                break
            time.sleep(0.3)
        self.assertIn(b"JSON health check, upgraded", body, server.stderr()[-3000:])
        self.assertIsNone(server.proc.poll())


def netns_unavailable():
    if os.geteuid() != 0:
        return "needs root (a network namespace of its own for nginx and the host)"
    for tool in ("ip", "nginx", "openssl", "curl"):
        if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists():
            return "%s is missing: run scripts/setup.sh" % tool
    return None


class OneIdOnBothSides(HostOfTheKit):
    """nginx and a host in a network namespace of the test's own: what nginx logged of a refused
    request finds its one line on the host."""

    def test_refused_requests_through_nginx(self):
        why = netns_unavailable()
        if why:
            self.skipTest(why)
        from tests.deploy import nginx_site

        ns = "vorn-edges-%d" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest("network namespaces are unavailable: " + made.stderr.strip())
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], capture_output=True)
        inside = ["ip", "netns", "exec", ns]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        port = 8000
        server = self.start(base_env(VORN_BIND="127.0.0.1:%d" % port, **DEPLOYED), port, argv_prefix=inside)
        dest = self.work / "nginx"
        dest.mkdir()
        cert, key = nginx_site.self_signed(dest, SITE)
        # nginx serves one more name than the hosts allow: the operator's slip a bad Host stands for.
        nginx = nginx_site.render(dest / "site", name=SITE, cert=cert, key=key, servers=["127.0.0.1:%d" % port],
                                  version=nginx_site.nginx_version(), ipv6=False,
                                  site_edit=lambda s: s.replace("server_name %s;" % SITE, "server_name %s www.%s;"
                                                                % (SITE, SITE)))
        subprocess.run(inside + nginx, check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, inside + nginx + ["-s", "stop"], capture_output=True, timeout=60)

        def curl(*args):
            out = subprocess.run(inside + ["curl", "-sk", "--max-time", "20", "-o", "/dev/null", "-D", "-",
                                           "--resolve", "%s:443:127.0.0.1" % SITE, "--resolve", "www.%s:443:127.0.0.1" % SITE,
                                           "-b", str(dest / "cookies"), "-c", str(dest / "cookies")] + list(args),
                                 capture_output=True, text=True, timeout=60)
            status = re.search(r"(?m)^HTTP/\S+ (\d{3})", out.stdout)
            rid = re.search(r"(?mi)^x-request-id: (\S+)", out.stdout)
            return (int(status.group(1)) if status else None), (rid.group(1) if rid else None)

        deadline = time.monotonic() + 40
        while curl("https://%s/health" % SITE)[0] != 200:
            self.assertLess(time.monotonic(), deadline, server.stderr())
            time.sleep(0.3)
        self.assertEqual(curl("https://%s/echo" % SITE)[0], 200)
        token = re.search(r"csrftoken\t(\S+)", (dest / "cookies").read_text())
        self.assertIsNotNone(token, (dest / "cookies").read_text())
        malformed = curl("-X", "POST", "-H", "Content-Type: multipart/form-data", "-H", "X-CSRFToken: " + token.group(1),
                         "-H", "Referer: https://%s/" % SITE, "--data-binary", "--x\r\n", "https://%s/echo" % SITE)
        bad_host = curl("https://www.%s/health" % SITE)
        self.assertEqual(malformed[0], 400)
        self.assertEqual(bad_host[0], 400)
        server.stop()
        subprocess.run(inside + nginx + ["-s", "stop"], capture_output=True, timeout=60)
        access = (dest / "site" / "nginx-access.log").read_text()
        host_log = server.stderr()
        for label, (_, rid), said in [("malformed body", malformed, "Unable to parse request body"),
                                      ("bad Host", bad_host, "VORN_ALLOWED_HOSTS")]:
            with self.subTest(label):
                self.assertRegex(rid or "", r"^[0-9a-f]{32}$")
                self.assertEqual(len([line for line in access.splitlines() if "id=" + rid in line]), 1, access)
                lines = [line for line in host_log.splitlines() if rid in line]
                self.assertEqual(len(lines), 1, host_log)
                self.assertIn(said, lines[0])
        self.assertNotIn("Traceback", host_log)


if __name__ == "__main__":
    unittest.main()
