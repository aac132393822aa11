#!/usr/bin/env python3
"""A small web application that records the callbacks it receives.

Listens on 127.0.0.1 (any free port), prints "port <n>" when ready and ends
when stdin closes. Every request (GET or POST) is appended to the --log file
as one JSON line: {"method", "path" (the target as received), "query" (the
decoded query: name -> list of values), "body" (text), "content_type",
"status" (what it was answered)}.

How it answers is read from the --plan file on every request (absent or
unreadable: {}): {"fail_all": true} answers 503 to everything;
{"fail_first": N} answers 500 to the first N requests of each path (target
without its query); otherwise 200 "OK". A path "/r307/<rest>" or
"/r302/<rest>" is answered with that redirect to "/<rest>" instead.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
SEEN = {}
ARGS = None


def read_plan():
    try:
        with open(ARGS.plan) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = urllib.parse.urlsplit(self.path)
        plan = read_plan()
        redirect = None
        if parts.path.startswith("/r307/") or parts.path.startswith("/r302/"):
            redirect = int(parts.path[2:5])
        with LOCK:
            count = SEEN.get(parts.path, 0) + 1
            SEEN[parts.path] = count
            if redirect:
                status = redirect
            elif plan.get("fail_all"):
                status = 503
            elif count <= int(plan.get("fail_first", 0)):
                status = 500
            else:
                status = 200
            entry = {
                "method": self.command,
                "path": self.path,
                "query": urllib.parse.parse_qs(parts.query, keep_blank_values=True),
                "body": body,
                "content_type": self.headers.get("Content-Type") or "",
                "status": status,
            }
            with open(ARGS.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
        text = b"OK" if status == 200 else b"not now"
        self.send_response(status)
        if redirect:
            self.send_header("Location", self.path[5:])
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    do_GET = handle_any
    do_POST = handle_any


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--plan", required=True)
    ARGS = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()
    os._exit(0)


if __name__ == "__main__":
    main()
