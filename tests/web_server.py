#!/usr/bin/env python3
"""A small web server for fixkit's web tests, that serves one file and its hash list, and
breaks one rule as its case says. Listens on 127.0.0.1, on a free port written to PORTFILE.

usage: web_server.py CASE FILE HASHLIST PORTFILE [LOG]

The file is /file, its list /file.hashlist, and for lying-sums its sums /file.sums. The first request for the file, for its first
byte, is answered honestly unless the case is about it; the ranges after it are the case's.
The port of a second server, that some cases send fixkit to, is in PORTFILE.other. Each
request is written to LOG as a line of JSON: the server's port, the path and the headers.
"""
import gzip
import hashlib
import http.server
import json
import os
import re
import socketserver
import struct
import sys
import threading
import time

case, path, list_path, port_file = sys.argv[1:5]
log_path = sys.argv[5] if len(sys.argv) > 5 else None
log_lock = threading.Lock()
# zeros: a file of ZERO_SIZE zero bytes, made as it is asked for, and its list.
ZERO_SIZE = 1 << 39
CHUNK = 32768
HUGE_SIZE = 1 << 54
with open(path, "rb") as f:
    data = f.read()
with open(list_path, "rb") as f:
    listing = f.read()
# The file as it is after its list was made: longer, or cut, and told so consistently.
if case == "grown":
    data += bytes(100)
if case == "shrunk":
    data = data[:-100]


def late_list():
    yield listing
    time.sleep(2)
    yield listing[:16]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, status, headers, pieces):
        """Sends pieces in chunked encoding, until they end or fixkit hangs up."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        if log_path:
            with log_lock, open(log_path, "a") as f:
                f.write(json.dumps([self.server.server_address[1], self.path, dict(self.headers.items())]) + "\n")
        self.path = self.path.split("?", 1)[0]  # a presigned URL's signature, here of no worth
        token = self.headers.get("X-Token") == "let-me-in"
        if case == "list-elsewhere":
            # The token is for the file's server alone: the list's refuses it.
            if self.server is other:
                if "X-Token" in self.headers:
                    return self.send(403, b"a token for another server")
                if self.path == "/file.hashlist":
                    return self.send(200, listing)
                return self.send(404, b"")
            if not token:
                return self.send(403, b"no token")
            if self.path == "/file.hashlist":
                return self.send(404, b"the list is on the other server")
        if case == "zeros":
            return self.zeros()
        if case == "huge-claim":
            if self.path == "/file.hashlist":  # 4 GiB, were it asked for
                return self.chunked(200, [], (bytes(1 << 16) for _ in range(1 << 16)))
            return self.send(206, b"\0", [("Content-Range", "bytes 0-0/%d" % HUGE_SIZE)])
        if case == "big-header" and self.path == "/file":
            return self.send(206, data[:1], [("Content-Range", "bytes 0-0/%d" % len(data)), ("X-Filler", "x" * (1 << 20))])
        if case == "redirect-away":
            # The token is for this server alone: the other one, on another port, refuses it.
            if self.server is not other and not token:
                return self.send(403, b"no token")
            if self.server is other and "X-Token" in self.headers:
                return self.send(403, b"a token for another server")
            if self.server is not other and self.path == "/file":
                return self.send(302, b"", [("Location", "http://127.0.0.1:%d/file" % other.server_address[1])])
        if case == "to-file" and self.path == "/file":
            return self.send(302, b"", [("Location", "file://" + path)])
        if self.path == "/loop":
            return self.send(302, b"", [("Location", "/loop")])
        if self.path == "/file.hashlist":
            if case == "no-list":
                return self.send(404, b"no such file")
            if case == "endless-list":
                return self.chunked(200, [], (listing for _ in range(1 << 16)))
            if case == "chunked-list":
                return self.chunked(200, [], [listing[:1000], listing[1000:]])
            if case == "late-list":  # one entry too many, once the rest has been taken
                return self.chunked(200, [], late_list())
            if case == "short-list-length":
                return self.send(200, listing[:-16])
            return self.send(200, listing)
        if self.path == "/file.sums" and case == "lying-sums":
            # Of this file and its list, but every weak sum that of zeros, which TARGET is.
            chunks = len(data) // CHUNK + 1
            head = b"\x89FXKSUMS" + struct.pack(">IIQ", 1, CHUNK, len(data)) + hashlib.md5(listing).digest()
            return self.send(200, head + struct.pack(">Q", chunks) + bytes(4 * chunks))
        if self.path != "/file":
            return self.send(404, b"")
        if case == "error":
            return self.send(500, b"broken")
        etag = '"one"'
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if case == "no-ranges" or not match:
            return self.send(200, data, [("ETag", etag)])
        first, last = int(match.group(1)), min(int(match.group(2)), len(data) - 1)
        probe = first == 0 and last == 0
        if probe and case == "huge-size":
            return self.send(206, data[:1], [("Content-Range", "bytes 0-0/99999999999999999999")])
        if probe and case == "no-size":
            return self.send(206, data[:1], [("Content-Range", "bytes 0-0/*")])
        body = data[first:last + 1]
        headers = [("ETag", etag), ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))]
        if case == "gzip-unasked" and "Accept-Encoding" not in self.headers:
            # Free to compress when no encoding is asked for, as on the fly.
            return self.send(206, gzip.compress(body), headers + [("Content-Encoding", "gzip")])
        if probe and case == "new-date":
            return self.send(206, body, headers + [("Last-Modified", "Sun, 31 Dec 2023 00:00:00 GMT")])
        if probe:
            return self.send(206, body, headers)
        if case == "gzip":  # whatever it is asked: a range of compressed bytes
            return self.send(206, gzip.compress(body), headers + [("Content-Encoding", "gzip")])
        if case == "wrong-bytes":
            return self.send(206, bytes([body[0] ^ 1]) + body[1:], headers)
        if case == "short-body":
            self.send(206, body[: len(body) // 2], headers, length=len(body))
            self.close_connection = True
            return
        if case == "long-body":
            return self.send(206, body + b"extra", headers)
        if case == "other-range":
            headers[1] = ("Content-Range", "bytes %d-%d/%d" % (first + 1, last + 1, len(data)))
            return self.send(206, body, headers)
        if case == "new-etag":
            headers[0] = ("ETag", '"two"')
            return self.send(206, body, headers)
        if case == "new-date":  # the ETag left out: the date alone tells it
            return self.send(206, body, [headers[1], ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")])
        if case == "whole-again":
            return self.send(200, data, [("ETag", etag)])
        if case == "long-chunked":  # far more than the range, with no length to tell it
            return self.chunked(206, headers, (body for _ in range(1024)))
        if case == "trickle":
            self.send_response(206)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:  # 4 bytes a second: above libcurl's least speed of 1, far below a chunk in 10 s
                for i in range(0, len(body), 4):
                    self.wfile.write(body[i:i + 4])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if case == "stall":
            self.send_response(206)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:100])
            self.wfile.flush()
            time.sleep(3600)
            return
        return self.send(206, body, headers)


    def zeros(self):
        digest, last = hashlib.md5(bytes(CHUNK)).digest(), hashlib.md5(b"").digest()
        entries = ZERO_SIZE // CHUNK + 1
        if self.path == "/file.hashlist":
            self.send_response(200)
            self.send_header("Content-Length", str(entries * 16))
            self.end_headers()
            block = digest * (1 << 16)
            try:
                for _ in range((entries - 1) // (1 << 16)):
                    self.wfile.write(block)
                self.wfile.write(digest * ((entries - 1) % (1 << 16)) + last)
            except OSError:
                pass
            return
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if self.path != "/file" or not match:
            return self.send(404, b"")
        first, last_byte = int(match.group(1)), min(int(match.group(2)), ZERO_SIZE - 1)
        return self.send(206, bytes(last_byte - first + 1),
                         [("ETag", '"zeros"'), ("Content-Range", "bytes %d-%d/%d" % (first, last_byte, ZERO_SIZE))])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # fixkit ends a transfer it refuses: a broken pipe here is expected


server = Server(("127.0.0.1", 0), Handler)
other = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=other.serve_forever, daemon=True).start()
with open(port_file + ".other", "w") as f:
    f.write(str(other.server_address[1]))
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
