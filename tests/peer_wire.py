"""The wire of fixkit's protocol for the fake peers of the tests: frames out on standard
output, frames in from standard input, and the texts and digests inside them."""
import hashlib
import os
import struct
import sys

MAGIC = b"\x89FXK\r\n\x1a\n"


def frame(kind, payload=b""):
    return struct.pack(">BI", kind, len(payload)) + payload


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(b)) + b


def md5(data):
    return hashlib.md5(data).digest()


def send(*frames):
    data = b"".join(frames)
    while data:
        data = data[os.write(1, data):]


def read_exact(n):
    data = b""
    while len(data) < n:
        more = os.read(0, n - len(data))
        if not more:
            sys.exit(0)  # fixkit has gone: so does the peer
        data += more
    return data


def receive():
    kind, n = struct.unpack(">BI", read_exact(5))
    return kind, read_exact(n)


def fold(indexed):
    """SOURCE's summary: the XOR over chunks k of md5(le64(k) || digest_k)."""
    acc = 0
    for k, d in indexed:
        acc ^= int.from_bytes(md5(struct.pack("<Q", k) + d), "big")
    return acc.to_bytes(16, "big")
