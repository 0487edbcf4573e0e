#!/usr/bin/env python3
"""A loopback HTTP server that misbehaves on request, for the HTTP client's tests.

Prints "PORT <n>" once it listens. Paths (the query names the amounts):
  /echo          answers what it was sent: method, path as requested, headers in order, body
  /big?n=N       N bytes with their length announced
  /endless       bytes until the client goes away, no length announced
  /hops?n=K      a 302 to /hops?n=K-1, until K is 0
  /slow?s=S      answers after S seconds
"""
import base64
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            out = {"method": self.command, "target": self.path, "headers": [[k.lower(), v] for k, v in self.headers.items()],
                   "body_b64": base64.b64encode(body).decode()}
            self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif url.path == "/big":
            self.reply(200, b"x" * int(q["n"]))
        elif url.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            piece = b"y" * 65536
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                pass
            self.close_connection = True
        elif url.path == "/hops":
            n = int(q["n"])
            if n == 0:
                self.reply(200, b"arrived")
            else:
                self.reply(302, b"", [("Location", "/hops?n=%d" % (n - 1))])
        elif url.path == "/slow":
            time.sleep(float(q["s"]))
            self.reply(200, b"late")
        else:
            self.reply(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
