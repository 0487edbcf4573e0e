"""A release server on loopback for the updater's tests: serves the files of a folder, logs every
request path to requests.log in it, and prints its port on the first line of standard output.

A "slow" folder in a path sends the file without it in pieces of 4 KiB with a pause after each, so
progress events are paced; a "nolength" folder sends it without a Content-Length; /status/<n>
answers status n."""
import http.server
import os
import sys
import time

ROOT = sys.argv[1]
PIECE = 4096
PAUSE_S = 0.02


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        path = self.path.split("?")[0]
        mode = ""
        for marker in ("slow", "nolength"):
            if "/" + marker + "/" in path:
                mode, path = marker, path.replace("/" + marker + "/", "/", 1)
        if path.startswith("/status/"):
            self.send_response(int(path.split("/")[2]))
            self.end_headers()
            return
        name = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
        if not name.startswith(ROOT + os.sep) or not os.path.isfile(name):
            self.send_response(404)
            self.end_headers()
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        if mode != "nolength":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "slow":
            for i in range(0, len(data), PIECE):
                self.wfile.write(data[i:i + PIECE])
                self.wfile.flush()
                time.sleep(PAUSE_S)
        else:
            self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
