#!/usr/bin/env python3
"""The stand-in TALVEN service: what the real service offers the desktop program, on loopback.

Serves the web application's root page (which uses window.talvenDesktop like the real one),
"/auth/verify", "/api/desktop/report" (recorded) and "/download/..." (update files), and records
every request so that tests can see what the program sent. Standard library only.

    server.py --port 8765 [--record FILE] [--download DIR] [--unsized-downloads]
              [--feed-gate FILE] [--apt DIR]

"/download/..." serves the files of DIR (a signed release made by release.py: "latest.yml", the
installer and its ".vsig"); "/apt/..." the Debian repository in DIR (made by
scripts/release.sh).
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = os.path.join(HERE, "static")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.requests = []
        self.path = path

    def add(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def since(self, seq):
        with self.lock:
            return self.requests[seq:]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TalvenStandin/1"

    def log_message(self, fmt, *args):  # quiet: tests read the record, not stderr
        pass

    def record(self, body=b""):
        self.server.recorder.add({
            "time": time.time(), "method": self.command, "path": self.path,
            "userAgent": self.headers.get("User-Agent", ""),
            "contentType": self.headers.get("Content-Type", ""),
            "body": body.decode("utf-8", "replace"),
        })

    def send(self, status, body=b"", ctype="text/plain; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_file(self, path):
        """Streams a download in 1 MiB pieces, so installers of hundreds of MiB never sit in
        memory. With --unsized-downloads no length is announced: the client learns the size only
        as the bytes arrive, as from a server that streams what it generates."""
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Cache-Control", "no-store")
        if self.server.unsized:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            try:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client stopped reading: its limit

    def static(self, name):
        path = os.path.realpath(os.path.join(STATIC, name))
        if not path.startswith(STATIC + os.sep) or not os.path.isfile(path):
            return self.send(404, b"not found")
        with open(path, "rb") as f:
            data = f.read()
        self.send(200, data, TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        if url.path == "/":
            return self.static("index.html")
        if url.path == "/auth/verify":
            return self.static("verify.html")
        if url.path == "/__test/requests":
            seq = int(dict(p.split("=", 1) for p in url.query.split("&") if "=" in p).get("since", 0))
            return self.send(200, json.dumps(self.server.recorder.since(seq)).encode(), "application/json")
        if url.path.startswith("/__test/redirect"):
            target = url.query
            return self.send(302, b"", extra=[("Location", target)])
        if url.path.startswith("/apt/"):
            root = getattr(self.server, "apt", "")
            path = os.path.realpath(os.path.join(root, unquote(url.path[len("/apt/"):]))) if root else ""
            if not root or not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
                return self.send(404, b"not found")
            return self.send_file(path)
        if url.path.startswith("/download/"):
            root = self.server.download
            # Installer names may hold spaces and letters of any script, sent percent-encoded.
            name = unquote(url.path[len("/download/"):], errors="strict")
            gate = self.server.feed_gate
            if name == "latest.yml" and gate:
                # A slow feed: answered once the test opens the gate (creates the file).
                deadline = time.monotonic() + 600
                while not os.path.exists(gate) and time.monotonic() < deadline:
                    time.sleep(0.1)
            path = os.path.realpath(os.path.join(root, name)) if root else ""
            if not root or not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
                return self.send(404, b"not found")
            return self.send_file(path)
        if not os.path.splitext(url.path)[1]:
            # Like the real web application: every other path without a file extension is one
            # of its client-side routes.
            return self.static("index.html")
        return self.static(url.path.lstrip("/"))

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        if urlsplit(self.path).path == "/api/desktop/report":
            return self.send(204)
        if urlsplit(self.path).path == "/__test/note":
            return self.send(204)
        return self.send(404, b"not found")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Browsers drop connections they no longer need; that is no error of the service.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--record", default="")
    parser.add_argument("--download", default="")
    parser.add_argument("--apt", default="", help="serve this Debian repository at /apt/")
    parser.add_argument("--feed-gate", default="",
                        help="answer /download/latest.yml only once this file exists")
    parser.add_argument("--unsized-downloads", action="store_true",
                        help="send downloads without a Content-Length")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.recorder = Recorder(args.record)
    server.download = args.download
    server.apt = args.apt
    server.unsized = args.unsized_downloads
    server.feed_gate = args.feed_gate
    print(f"stand-in service on http://www.talven.localhost:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
