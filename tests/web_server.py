#!/usr/bin/env python3
"""A small web server for fixkit's web tests, that serves one file and its hash list, and
breaks one rule as its case says. Listens on 127.0.0.1, on a free port written to PORTFILE.

usage: web_server.py CASE FILE HASHLIST PORTFILE

The file is /file, its list /file.hashlist. The first request for the file, for its first
byte, is answered honestly unless the case is about it; the ranges after it are the case's.
"""
import gzip
import http.server
import os
import re
import socketserver
import sys
import threading
import time

case, path, list_path, port_file = sys.argv[1:5]
with open(path, "rb") as f:
    data = f.read()
with open(list_path, "rb") as f:
    listing = f.read()
# The file as it is after its list was made: longer, or cut, and told so consistently.
if case == "grown":
    data += bytes(100)
if case == "shrunk":
    data = data[:-100]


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

    def do_GET(self):
        token = self.headers.get("X-Token") == "let-me-in"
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
            return self.send(200, listing)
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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # fixkit ends a transfer it refuses: a broken pipe here is expected


server = Server(("127.0.0.1", 0), Handler)
other = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=other.serve_forever, daemon=True).start()
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
