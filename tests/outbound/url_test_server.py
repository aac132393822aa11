#!/usr/bin/env python3
"""HTTP peer for the URL client and accounting tests, on python's http.server.

Listens on 127.0.0.1: a plain HTTP server, a TLS server (with --cert/--key)
and a forwarding proxy (GET with an absolute URI, and CONNECT). Prints one
line "ports <http> <https> <proxy>" when ready; ends when stdin closes.

Every request is appended to the --log file as one JSON line:
{"server": "http"|"https"|"proxy", "conn": <connection number>, "line":
<request line>, "headers": {...}}. Connection numbers count accepted TCP
connections per server, so a test can tell which requests shared one.

Paths of the HTTP and TLS servers:
  /echo...           200, the body is the request target as received
  /auth              200, the body is the Authorization header
  /redirect/N        302 to /redirect/N-1 (absolute URL when ?abs), 200 at 0
  /loop/a, /loop/b   302 to each other
  /goto?u=URL        302 to URL
  /chunked           200 in several chunks with chunk extensions and a trailer
  /close             200 without a length; the body ends when the server closes
  /hang              reads the request and never answers
  /big?mode=M&mb=N   N MiB of 'x' (mode length, chunked or close)
  /status/N          status N with a short body
  /accounting...     the answer for the account in From= from the --answers
                     JSON file ({"account": {"preauth": body, "report": body}},
                     re-read on every request), else "OK"
"""
import argparse
import http.client
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()
ARGS = None


def log_request(server, conn, line, headers):
    if not ARGS.log:
        return
    entry = {"server": server, "conn": conn, "line": line, "headers": dict(headers)}
    with LOG_LOCK, open(ARGS.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


class CountingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, *args, **kwargs):
        self.name = name
        self.connections = 0
        self.count_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def next_connection(self):
        with self.count_lock:
            self.connections += 1
            return self.connections


class CountedHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; numbers its connection; logs nothing to stderr."""
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_number = self.server.next_connection()

    def log_message(self, *args):
        pass


class Handler(CountedHandler):
    def send_body(self, status, body, content_type="text/plain"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def base(self):
        scheme = "https" if self.server.name == "https" else "http"
        host = self.headers.get("Host", "127.0.0.1")
        return "%s://%s" % (scheme, host)

    def do_GET(self):
        log_request(self.server.name, self.conn_number, self.requestline, self.headers)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/echo"):
            self.send_body(200, self.path)
        elif path == "/auth":
            self.send_body(200, self.headers.get("Authorization", ""))
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.send_body(200, "end of chain")
                return
            target = "/redirect/%d" % (n - 1)
            if "abs" in query:
                target = self.base() + target + "?abs"
            self.redirect(target)
        elif path == "/goto":
            self.redirect(query["u"][0])
        elif path in ("/loop/a", "/loop/b"):
            self.redirect("/loop/b" if path == "/loop/a" else "/loop/a")
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i, part in enumerate([b"first part, ", b"second part, ", b"x" * 5000, b"end"]):
                ext = ";name=value" if i == 1 else ""
                self.wfile.write(b"%X%s\r\n%s\r\n" % (len(part), ext.encode(), part))
            self.wfile.write(b"0\r\nX-Trailer: yes\r\n\r\n")
        elif path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the server closes")
            self.close_connection = True
        elif path == "/hang":
            time.sleep(float(query.get("s", ["60"])[0]))
            self.close_connection = True
        elif path == "/trickle":
            self.trickle(int(query.get("n", ["20"])[0]), float(query.get("every", ["0.4"])[0]))
        elif path == "/big":
            self.send_big(query.get("mode", ["length"])[0], int(query.get("mb", ["50"])[0]))
        elif path.startswith("/status/"):
            self.send_body(int(path.rsplit("/", 1)[1]), "status page")
        elif path.startswith("/accounting"):
            self.send_body(200, self.accounting_answer(query))
        else:
            self.send_body(404, "not found")

    def redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def trickle(self, n, every):
        """The header at once, then the body one byte at a time."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        try:
            for _ in range(n):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(every)
        except OSError:
            pass
        self.close_connection = True

    def send_big(self, mode, mb):
        block = b"x" * (1 << 20)
        self.send_response(200)
        if mode == "length":
            self.send_header("Content-Length", str(mb << 20))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            for _ in range(mb):
                if mode == "chunked":
                    self.wfile.write(b"%X\r\n%s\r\n" % (len(block), block))
                else:
                    self.wfile.write(block)
            if mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    def accounting_answer(self, query):
        answers = {}
        if ARGS.answers and os.path.exists(ARGS.answers):
            with open(ARGS.answers) as f:
                answers = json.load(f)
        account = answers.get(query.get("From", [""])[0], {})
        kind = "preauth" if query.get("PreAuth") == ["Yes"] else "report"
        return account.get(kind, "OK")


class ProxyHandler(CountedHandler):
    def do_CONNECT(self):
        log_request("proxy", self.conn_number, self.requestline, self.headers)
        host, port = self.path.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.tunnel(upstream)
        self.close_connection = True

    def tunnel(self, upstream):
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    def do_GET(self):
        log_request("proxy", self.conn_number, self.requestline, self.headers)
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http":
            self.send_error(400)
            return
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=10)
        target = url.path + ("?" + url.query if url.query else "")
        conn.request("GET", target, headers={"Host": url.netloc})
        answer = conn.getresponse()
        body = answer.read()
        self.send_response(answer.status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Proxied", "yes")
        self.end_headers()
        self.wfile.write(body)
        conn.close()


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--answers")
    ARGS = parser.parse_args()
    plain = CountingServer("http", ("127.0.0.1", 0), Handler)
    serve(plain)
    tls_port = 0
    if ARGS.cert:
        tls = CountingServer("https", ("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        serve(tls)
        tls_port = tls.server_address[1]
    proxy = CountingServer("proxy", ("127.0.0.1", 0), ProxyHandler)
    serve(proxy)
    print("ports %d %d %d" % (plain.server_address[1], tls_port, proxy.server_address[1]),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
