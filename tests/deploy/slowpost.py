# One POST whose body arrives in two halves: the first half, then "sent" on stdout; the second
# half once a line arrives on stdin. Prints the status and body of the answer as JSON. Lets the
# test signal a host while this request is in flight on it.
import hashlib
import json
import socket
import sys

address, host = sys.argv[1], sys.argv[2]
token = "vorndeploytestcsrftoken012345678"
body = bytes(range(256)) * 8
sock = socket.create_connection((address.rsplit(":", 1)[0], int(address.rsplit(":", 1)[1])), timeout=60)
head = (f"POST /echo HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Proto: https\r\nContent-Type: application/octet-stream\r\n"
        f"Content-Length: {len(body)}\r\nCookie: csrftoken={token}\r\nX-CSRFToken: {token}\r\n"
        f"Origin: https://{host}\r\nReferer: https://{host}/\r\nConnection: close\r\n\r\n").encode()
sock.sendall(head + body[:1000])
print("sent", flush=True)
sys.stdin.readline()
sock.sendall(body[1000:])
data = b""
while True:
    chunk = sock.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, payload = data.partition(b"\r\n\r\n")
status = int(head.split()[1]) if head.startswith(b"HTTP/") else None
print(json.dumps({"status": status, "body": payload.decode("latin-1"),
                  "expected": {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}}))
