# A bounded HTTP/1.1 load generator (stdlib only) for the deployment test: C keep-alive
# connections for D seconds (and at most N requests), GET or a mix of GET and POST, over TLS or
# plain TCP; prints one JSON object with what every request got.
#
# A failure is any request that did not get its whole, expected response: a refused or reset
# connection, a response cut short, a timeout, or a status other than the one expected. Like
# browsers and HTTP libraries, it resends a request once on a new connection when a reused
# keep-alive connection was closed before a single byte of the response arrived (the server
# closed an idle connection just as the request went out; it never read it); those are counted
# apart as "stale_retries", never hidden among the successes.
import argparse
import asyncio
import hashlib
import json
import os
import signal
import ssl
import sys
import time

TOKEN = "vorndeploytestcsrftoken012345678"  # 32 characters: a CSRF secret every Django line accepts


class Failure(Exception):
    def __init__(self, kind, detail=""):
        super().__init__(kind, detail)
        self.kind = kind
        self.detail = detail


class Stale(Exception):
    """The connection closed before any byte of the response: safe to resend on a new one."""


async def read_response(reader, head_only=False):
    """(status, body) of one response; raises Stale when nothing at all arrived."""
    try:
        line = await reader.readline()
    except (ConnectionError, ssl.SSLError) as exc:
        raise Stale() from exc
    if not line:
        raise Stale()
    try:
        parts = line.split(None, 2)
        status = int(parts[1])
    except (IndexError, ValueError):
        raise Failure("bad_status_line", line[:80].decode("latin-1"))
    length = None
    chunked = False
    close = False
    tallied = None
    while True:
        h = await reader.readline()
        if not h:
            raise Failure("cut_in_header")
        if h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        name = name.strip().lower()
        value = value.strip()
        if name == "content-length":
            length = int(value)
        elif name == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
        elif name == "connection" and value.lower() == "close":
            close = True
        elif name == TALLY[0]:
            tallied = value
    if TALLY[0]:
        TALLIES[tallied] = TALLIES.get(tallied, 0) + 1
    if head_only:
        return status, b"", close
    if chunked:
        body = bytearray()
        while True:
            size_line = await reader.readline()
            if not size_line:
                raise Failure("cut_in_body")
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                await reader.readline()
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        return status, bytes(body), close
    if length is None:
        return status, await reader.read(), True
    try:
        return status, await reader.readexactly(length), close
    except asyncio.IncompleteReadError:
        raise Failure("cut_in_body")


# --tally HEADER: how many responses carried each of its values (None: the header was absent).
TALLY = [None]
TALLIES = {}

# Set by SIGTERM: no new request starts, those in flight finish, the figures are printed.
STOP = []


class Stats:
    def __init__(self):
        self.latencies = []
        self.ok = 0
        self.failures = {}
        self.statuses = {}
        self.stale_retries = 0
        self.by_method = {"GET": [0, 0], "POST": [0, 0]}  # [ok, failed]
        self.samples = []

    def fail(self, method, kind, detail=""):
        self.failures[kind] = self.failures.get(kind, 0) + 1
        self.by_method[method][1] += 1
        if len(self.samples) < 20:
            self.samples.append({"method": method, "kind": kind, "detail": detail, "t": round(time.monotonic(), 3)})


async def worker(args, stats, deadline, counter, index):
    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(cafile=args.cafile)
    host, port = args.connect.rsplit(":", 1)
    reader = writer = None
    reused = False
    n = 0
    while time.monotonic() < deadline and counter[0] < args.max_requests and not STOP:
        counter[0] += 1
        n += 1
        post = args.post_every and n % args.post_every == 0
        method = "POST" if post else "GET"
        if post:
            body = os.urandom(64 + (n * 37 + index) % 1900)
            req = (f"POST {args.post_path} HTTP/1.1\r\nHost: {args.host}\r\nContent-Type: application/octet-stream\r\n"
                   f"Content-Length: {len(body)}\r\nCookie: csrftoken={TOKEN}\r\nX-CSRFToken: {TOKEN}\r\n"
                   f"Origin: https://{args.host}\r\nReferer: https://{args.host}/\r\n{args.extra}\r\n").encode() + body
        else:
            body = b""
            req = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}\r\n{args.extra}\r\n".encode()
        started = time.monotonic()
        attempts = 0
        while True:
            attempts += 1
            try:
                if writer is None:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection(host, int(port), ssl=ctx,
                                                server_hostname=args.sni if ctx else None),
                        args.timeout)
                    reused = False
                try:
                    writer.write(req)
                    await writer.drain()
                except (ConnectionError, ssl.SSLError) as exc:
                    raise Stale() from exc
                status, rbody, close = await asyncio.wait_for(read_response(reader), args.timeout)
            except Stale:
                writer.close()
                writer = None
                if reused and attempts == 1:
                    stats.stale_retries += 1
                    continue
                stats.fail(method, "closed_before_response")
                break
            except asyncio.TimeoutError:
                stats.fail(method, "timeout")
                writer.close() if writer else None
                writer = None
                break
            except Failure as f:
                stats.fail(method, f.kind, f.detail)
                writer.close()
                writer = None
                break
            except (ConnectionError, OSError, ssl.SSLError) as exc:
                stats.fail(method, "connect" if writer is None else "io", type(exc).__name__)
                if writer is not None:
                    writer.close()
                writer = None
                break
            stats.statuses[status] = stats.statuses.get(status, 0) + 1
            if status != 200:
                stats.fail(method, "status_%d" % status)
            elif post and json.loads(rbody) != {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}:
                stats.fail(method, "wrong_echo")
            else:
                stats.ok += 1
                stats.by_method[method][0] += 1
                stats.latencies.append(time.monotonic() - started)
            if close:
                writer.close()
                writer = None
            else:
                reused = True
            break
    if writer is not None:
        writer.close()


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def main(args):
    stats = Stats()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, STOP.append, True)
    start = time.monotonic()
    deadline = start + args.duration
    counter = [0]
    await asyncio.gather(*(worker(args, stats, deadline, counter, i) for i in range(args.connections)))
    elapsed = time.monotonic() - start
    failed = sum(stats.failures.values())
    print(json.dumps({
        "requests": stats.ok + failed,
        "ok": stats.ok,
        "failed": failed,
        "failures": stats.failures,
        "by_method": stats.by_method,
        "statuses": {str(k): v for k, v in sorted(stats.statuses.items())},
        "stale_retries": stats.stale_retries,
        "seconds": round(elapsed, 2),
        "rps": round((stats.ok + failed) / elapsed, 1),
        "p50_ms": round(1000 * percentile(stats.latencies, 50), 2) if stats.latencies else None,
        "p99_ms": round(1000 * percentile(stats.latencies, 99), 2) if stats.latencies else None,
        "started": round(start, 3),
        "tally": {str(k): v for k, v in TALLIES.items()},
        "samples": stats.samples,
    }))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--connect", required=True, help="ADDRESS:PORT")
    p.add_argument("--host", required=True, help="Host header")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--sni")
    p.add_argument("--cafile")
    p.add_argument("--path", default="/")
    p.add_argument("--post-path", default="/echo")
    p.add_argument("--post-every", type=int, default=0, help="every Nth request of a connection is a POST")
    p.add_argument("--header", action="append", default=[], help="extra header line")
    p.add_argument("--connections", type=int, default=16)
    p.add_argument("--duration", type=float, default=10.0)
    p.add_argument("--max-requests", type=int, default=200000)
    p.add_argument("--timeout", type=float, default=15.0)
    p.add_argument("--tally", help="response header whose values are counted")
    a = p.parse_args()
    TALLY[0] = a.tally.lower() if a.tally else None
    a.extra = "".join(h + "\r\n" for h in a.header)
    asyncio.run(main(a))
    sys.exit(0)
