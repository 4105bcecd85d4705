# Bad input at the edge: raw requests a new user tried against the site through nginx, each on
# its own connection, all at once, each bounded in time. Prints one JSON list: for every probe
# what came back (a status or "closed"), how long it took, and whether that is acceptable:
# a 4xx or a closed connection, within the probe's time, with nothing in the response that
# names a traceback, a setting, a path or a version.
import argparse
import json
import random
import socket
import ssl
import threading
import time

FORBIDDEN = [b"Traceback", b'File "', b"/usr/", b"/tmp/", b"/etc/", b"/root", b"site-packages", b"SECRET",
             b"DEBUG", b"settings", b"vorn.settings", b"nginx/1.", b"Python/", b"Django/", b"uvicorn", b"gunicorn"]


def tls_client_hello():
    """The bytes a TLS client sends first."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="vorn.test")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def probes(site):
    rnd = random.Random(14)
    junk = bytes(rnd.randrange(256) for _ in range(600))
    ok_host = f"Host: {site}\r\n"
    # (name, port, tls, sni, chunks to send (bytes, or a float: seconds to wait), limit in s)
    table = [
        ("request line of one word", 443, True, site, [b"GARBAGE\r\n\r\n"], 5),
        ("request line without version", 443, True, site, [b"GET /\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("request line with NUL", 443, True, site, [b"GET /\x00 HTTP/1.1\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("request line with extra words", 443, True, site, [b"GET / HTTP/1.1 now\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("lower-case method", 443, True, site, [b"get / HTTP/1.1\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("oversized URL (10 KiB)", 443, True, site, [b"GET /" + b"a" * 10240 + b" HTTP/1.1\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("oversized header (9 KiB)", 443, True, site, [b"GET / HTTP/1.1\r\n" + ok_host.encode() + b"X-Big: " + b"b" * 9216 + b"\r\n\r\n"], 5),
        ("too many headers (40 KiB)", 443, True, site, [b"GET / HTTP/1.1\r\n" + ok_host.encode() + b"".join(b"X-H%d: %s\r\n" % (i, b"c" * 200) for i in range(200)) + b"\r\n"], 5),
        ("header with NUL", 443, True, site, [b"GET / HTTP/1.1\r\n" + ok_host.encode() + b"X-A: b\x00c\r\n\r\n"], 5),
        ("bad Content-Length", 443, True, site, [b"POST /echo HTTP/1.1\r\n" + ok_host.encode() + b"Content-Length: abc\r\n\r\n"], 5),
        ("Content-Length and chunked", 443, True, site, [b"POST /echo HTTP/1.1\r\n" + ok_host.encode() + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"], 5),
        ("body over the limit", 443, True, site, [b"POST /echo HTTP/1.1\r\n" + ok_host.encode() + b"Content-Length: 5000000\r\n\r\n"], 5),
        ("binary junk over TLS", 443, True, site, [junk], 12),
        ("binary junk on the plain port", 80, False, None, [junk], 12),
        ("TLS hello on the plain port", 80, False, None, [tls_client_hello()], 12),
        ("plain HTTP on the TLS port", 443, False, None, [b"GET / HTTP/1.1\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("disallowed Host", 443, True, site, [b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"], 5),
        ("disallowed Host on the plain port", 80, False, None, [b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"], 5),
        ("no Host (HTTP/1.0)", 443, True, site, [b"GET / HTTP/1.0\r\n\r\n"], 5),
        ("disallowed name in the TLS handshake", 443, True, "evil.example", [b"GET / HTTP/1.1\r\n" + ok_host.encode() + b"\r\n"], 5),
        ("missing page", 443, True, site, [b"GET /no/such/page HTTP/1.1\r\n" + ok_host.encode() + b"Connection: close\r\n\r\n"], 5),
        ("dot segments", 443, True, site, [b"GET /../../etc/passwd HTTP/1.1\r\n" + ok_host.encode() + b"Connection: close\r\n\r\n"], 5),
        ("encoded dot segments", 443, True, site, [b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + ok_host.encode() + b"Connection: close\r\n\r\n"], 5),
        ("method not allowed", 443, True, site, [b"DELETE /health HTTP/1.1\r\n" + ok_host.encode() + b"Connection: close\r\n\r\n"], 5),
        ("POST without CSRF token", 443, True, site, [b"POST /echo HTTP/1.1\r\n" + ok_host.encode() + b"Content-Length: 2\r\nConnection: close\r\n\r\nhi"], 5),
        ("forged X-Forwarded-Host", 443, True, site, [b"GET /nope HTTP/1.1\r\n" + ok_host.encode() + b"X-Forwarded-Host: evil.example\r\nConnection: close\r\n\r\n"], 5),
        # Slow and idle clients: nginx's header and body timeouts (10 s) close them.
        ("idle after connecting", 443, True, site, [20.0], 15),
        ("header one byte a second", 443, True, site, [bytes([b]) if i % 2 == 0 else 1.0 for i, b in enumerate(b"GET / HTTP/1.1\r\nHost: " + site.encode() + b"\r\nX-Slow: " + b"s" * 20)], 15),
        ("body that stops", 443, True, site, [b"POST /echo HTTP/1.1\r\n" + ok_host.encode() + b"Content-Length: 1000\r\n\r\n" + b"x" * 10, 20.0], 15),
        ("idle on the plain port", 80, False, None, [20.0], 15),
    ]
    return table


def run_probe(name, port, tls, sni, chunks, limit, cafile, results):
    started = time.monotonic()
    outcome = {"name": name, "port": port}
    data = b""
    answered = None  # when the first byte of an answer came
    sock = None
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=limit + 5)
        if tls:
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.check_hostname = False
            sock = ctx.wrap_socket(sock, server_hostname=sni)
        try:
            for chunk in chunks:
                if isinstance(chunk, float):
                    # Wait, but notice a close by the server meanwhile.
                    sock.settimeout(chunk)
                    try:
                        got = sock.recv(65536)
                        if got and answered is None:
                            answered = time.monotonic()
                        data += got
                        if not got or data:
                            break
                    except socket.timeout:
                        pass
                    sock.settimeout(limit + 5)
                else:
                    sock.sendall(chunk)
            while True:
                got = sock.recv(65536)
                if not got:
                    break
                if answered is None:
                    answered = time.monotonic()
                data += got
                if time.monotonic() - started > limit + 5:
                    break
        except (ConnectionError, ssl.SSLError, BrokenPipeError, OSError) as exc:
            outcome["error"] = type(exc).__name__
    except (ConnectionError, ssl.SSLError, OSError) as exc:
        outcome["error"] = type(exc).__name__
    finally:
        if sock is not None:
            sock.close()
    # A 4xx counts when it came; a closed connection when it closed.
    elapsed = (answered if answered is not None else time.monotonic()) - started
    status = None
    if data.startswith(b"HTTP/"):
        try:
            status = int(data.split(None, 2)[1])
        except (IndexError, ValueError):
            pass
    leaked = [m.decode() for m in FORBIDDEN if m in data]
    outcome.update(
        got=status if status is not None else ("closed" if not data else "unparsable"),
        seconds=round(elapsed, 2),
        leaked=leaked,
        head=data[:120].decode("latin-1"),
    )
    outcome["ok"] = ((status is not None and 400 <= status < 500) or (status is None and not data)) \
        and elapsed <= limit and not leaked
    results.append(outcome)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--site", required=True)
    p.add_argument("--cafile", required=True)
    a = p.parse_args()
    results = []
    threads = [threading.Thread(target=run_probe, args=row + (a.cafile, results)) for row in probes(a.site)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print(json.dumps(sorted(results, key=lambda r: r["name"])))


if __name__ == "__main__":
    main()
