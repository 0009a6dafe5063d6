#!/usr/bin/env python3
"""Opens COUNT idle TCP connections to 127.0.0.1:PORT and holds them until SIGTERM or SIGINT.

usage: hold_connections.py PORT COUNT [--half-hello | --whole-hello | --request PATH]
With --half-hello each connection sends the first bytes of a TLS ClientHello (a record header
announcing 512 bytes, and 6 of them) and stops there; with --whole-hello it sends a whole
ClientHello (Python's TLS client's) and reads nothing more: clients that stall their handshake
before and after the server starts its own part. With --request each connection asks for PATH
once over HTTP/1.1, reads the whole answer and then stays open, idle between requests.
Prints "held N" on standard output once N connections are open (N < COUNT when connecting
failed, followed by the reason on standard error). Loopback only; every connect is bounded.
"""
import resource
import signal
import socket
import ssl
import struct
import sys


HALF_HELLO = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03])


def whole_hello():
    """The first flight of Python's TLS client: one ClientHello."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def read_answer(s):
    """Reads one HTTP answer with a Content-Length (bounded by the socket's timeout)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed before the answer's end")
        body += chunk


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    first_bytes = b""
    answered = False
    if "--half-hello" in sys.argv[3:]:
        first_bytes = HALF_HELLO
    elif "--whole-hello" in sys.argv[3:]:
        first_bytes = whole_hello()
    elif "--request" in sys.argv[3:]:
        path = sys.argv[sys.argv.index("--request") + 1]
        first_bytes = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        answered = True
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    held = []
    try:
        for _ in range(count):
            if stop:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            if first_bytes:
                s.sendall(first_bytes)
            if answered:
                read_answer(s)
            held.append(s)
    except OSError as e:
        print(f"hold_connections: after {len(held)}: {e}", file=sys.stderr, flush=True)
    print(f"held {len(held)}", flush=True)
    while not stop:
        signal.pause()
    # An abortive close leaves no TIME_WAIT behind on the shared loopback ports.
    abort_on_close = struct.pack("ii", 1, 0)
    for s in held:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, abort_on_close)
        s.close()


if __name__ == "__main__":
    main()
