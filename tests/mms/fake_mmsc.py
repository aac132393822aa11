#!/usr/bin/env python3
"""A fake MMSC for the inbound MMS tests, on python's http.server.

GET /<name> answers with the file <dir>/content/<name> as
application/vnd.wap.mms-message (or the type in <name>.type); a file
<name>.status holding a number answers with that status instead; a missing
file is a 404. Every POST (the gateway's m-notifyresp-ind) is kept whole,
request line, header and body, as <dir>/posted/<n>.http. Every request is
logged as one JSON line in <dir>/requests.log. Prints "port <n>" when ready
and runs until standard input closes.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
LOCK = threading.Lock()


def log(entry):
    with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        name = os.path.basename(self.path)
        base = os.path.join(ROOT, "content", name)
        log({"method": "GET", "path": self.path})
        if os.path.exists(base + ".status"):
            with open(base + ".status") as f:
                status = int(f.read().strip())
            self.answer(status, b"no such message\n", "text/plain")
            return
        if not os.path.exists(base):
            self.answer(404, b"not found\n", "text/plain")
            return
        content_type = "application/vnd.wap.mms-message"
        if os.path.exists(base + ".type"):
            with open(base + ".type") as f:
                content_type = f.read().strip()
        with open(base, "rb") as f:
            self.answer(200, f.read(), content_type)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        head = self.requestline + "\r\n" + str(self.headers).replace("\n", "\r\n")
        with LOCK:
            posted = os.path.join(ROOT, "posted")
            os.makedirs(posted, exist_ok=True)
            n = len(os.listdir(posted))
            with open(os.path.join(posted, "%03d.http" % n), "wb") as f:
                f.write(head.encode("latin-1") + body)
        log({"method": "POST", "path": self.path, "length": length})
        self.answer(200, b"", "text/plain")


def main():
    os.makedirs(os.path.join(ROOT, "content"), exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
