# Hostile clients and a probe, for the availability test (stdlib only; run inside a namespace).
#
#   flood.py flood KIND COUNT SECONDS ADDRESS PORT [--tls NAME]
#       KIND idle: COUNT connections that send nothing; slow-head: each sends a request head one
#       byte a second and never ends it; slow-body: each sends a head declaring a 1 MB body, then
#       one byte of it a second. A connection the server closes is opened again (at most COUNT a
#       second), until SECONDS have passed. Prints JSON: connections opened, the most open at
#       once, and how many the server closed.
#   flood.py probe SECONDS ADDRESS PORT NAME [--tls]
#       GET /health for NAME on a new connection every 0.2 s for SECONDS, each bounded by 5 s.
#       Prints JSON: each probe's status (0: no answer) and seconds.
import argparse
import json
import resource
import selectors
import socket
import ssl
import time

PROBE_EVERY = 0.2
PROBE_BOUND = 5.0
BODY = b"x" * 1000000


def raise_open_files(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, count + 256) if hard != resource.RLIM_INFINITY else count + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def head(name, kind):
    if kind == "slow-body":
        return ("POST /echo HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 1000000\r\n\r\n" % name).encode()
    return ("GET /health HTTP/1.1\r\nHost: %s\r\nX-Slow: " % name).encode() + b"s" * 4000


def flood(a):
    raise_open_files(a.count)
    ctx = tls_context() if a.tls else None
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [what it sends one byte a second (None: idle), bytes sent of it]
    opened = closed = refused = most = 0
    deadline = time.monotonic() + a.seconds
    next_tick = time.monotonic()
    while time.monotonic() < deadline:
        # Open up to COUNT connections, at most COUNT a second.
        budget = a.count
        while len(conns) < a.count and budget > 0:
            budget -= 1
            try:
                raw = socket.create_connection((a.address, a.port), timeout=5)
                sock = ctx.wrap_socket(raw, server_hostname=a.tls) if ctx else raw
            except OSError:
                refused += 1
                break
            sock.setblocking(False)
            opened += 1
            data = None if a.kind == "idle" else head(a.tls or a.name, a.kind)
            if a.kind == "slow-body":
                sock.send(data)
                data = BODY
            conns[sock] = [data, 0]
            sel.register(sock, selectors.EVENT_READ)
        most = max(most, len(conns))
        now = time.monotonic()
        if now >= next_tick:
            next_tick = now + 1.0
            for sock, state in list(conns.items()):
                if state[0] and state[1] < len(state[0]):
                    try:
                        sock.send(state[0][state[1]:state[1] + 1])
                        state[1] += 1
                    except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                    except OSError:
                        sel.unregister(sock)
                        sock.close()
                        del conns[sock]
                        closed += 1
        for key, _ in sel.select(timeout=0.2):
            sock = key.fileobj
            try:
                got = sock.recv(4096)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                got = b""
            if not got:  # the server closed it (or answered and closed)
                sel.unregister(sock)
                sock.close()
                del conns[sock]
                closed += 1
    for sock in conns:
        sock.close()
    print(json.dumps({"kind": a.kind, "opened": opened, "most_open": most, "closed_by_server": closed,
                      "refused": refused}))


def probe_once(a, ctx):
    started = time.monotonic()
    try:
        raw = socket.create_connection((a.address, a.port), timeout=PROBE_BOUND)
        sock = ctx.wrap_socket(raw, server_hostname=a.name) if ctx else raw
        with sock:
            sock.settimeout(max(0.1, PROBE_BOUND - (time.monotonic() - started)))
            sock.sendall(("GET /health HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % a.name).encode())
            data = b""
            while b"\r\n" not in data:
                got = sock.recv(4096)
                if not got:
                    break
                data += got
        status = int(data.split()[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        status = 0
    return status, round(time.monotonic() - started, 4)


def probe(a):
    ctx = tls_context() if a.tls else None
    results = []
    deadline = time.monotonic() + a.seconds
    while time.monotonic() < deadline:
        started = time.monotonic()
        results.append(probe_once(a, ctx))
        time.sleep(max(0.0, PROBE_EVERY - (time.monotonic() - started)))
    print(json.dumps(results))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    f = sub.add_parser("flood")
    f.add_argument("kind", choices=("idle", "slow-head", "slow-body"))
    f.add_argument("count", type=int)
    f.add_argument("seconds", type=float)
    f.add_argument("address")
    f.add_argument("port", type=int)
    f.add_argument("--name", default="vorn.test")
    f.add_argument("--tls", metavar="NAME")
    f.set_defaults(run=flood)
    q = sub.add_parser("probe")
    q.add_argument("seconds", type=float)
    q.add_argument("address")
    q.add_argument("port", type=int)
    q.add_argument("name")
    q.add_argument("--tls", action="store_true")
    q.set_defaults(run=probe)
    a = p.parse_args()
    a.run(a)


if __name__ == "__main__":
    main()
