#!/usr/bin/env python3
"""A scripted CIMD2 SMSC for the gateway's tests.

Listens on 127.0.0.1:PORT, answers login (01), submit (03), alive (40) and
logout (02), and records every frame in both directions as one JSON line:
  {"conn": n, "dir": "in"|"out", "op": 3, "pn": 1,
   "params": {"021": "..."}, "raw": "<hex>", "checksum_ok": true}
Script:
  --user/--password   the only login accepted (else 51 with error 100)
  --reject DEST:CODE  a submit to DEST is answered with error CODE
  --report            a submit that asks for a status report gets one (23,
                      status 4 = delivered) right after its response
  --mo FIELDS         after the first login, deliver one message (20); FIELDS is
                      "param=value" items joined by "|", e.g. "023=4477|033=hi"
  --drop-after N      close the link after the Nth accepted submit (once)
  --hold N            hold the answers to submits until N wait (or 300 ms
                      have passed since the first), then answer them last
                      first (no status reports in this mode)
  --connect-to PORT   instead of listening, connect to the gateway's receive
                      listener (from --source, default 127.0.0.1), deliver
                      the --mo message and wait for its answer
Prints "READY" once listening; ends when standard input closes.
"""
import argparse
import json
import socket
import sys
import threading
import time

STX, ETX, TAB = b"\x02", b"\x03", b"\t"


def checksum(octets):
    return "%02X" % (sum(octets) & 0xFF)


def encode(op, pn, params):
    body = b"%02d:%03d\t" % (op, pn)
    for code, value in params:
        body += code.encode() + b":" + value.encode("latin-1") + TAB
    frame = STX + body
    return frame + checksum(frame).encode() + ETX


def parse(frame):
    """frame includes STX and ETX."""
    body = frame[1:-1]
    last_tab = body.rfind(TAB)
    cc = body[last_tab + 1:]
    ok = True
    if cc:
        ok = cc.decode("latin-1").upper() == checksum(STX + body[:last_tab + 1])
    op = int(body[0:2])
    pn = int(body[3:6])
    params = {}
    for item in body[7:last_tab].split(TAB) if last_tab > 6 else []:
        code, _, value = item.partition(b":")
        params[code.decode("latin-1")] = value.decode("latin-1")
    return op, pn, params, ok


class Smsc:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log = open(args.log, "a", buffering=1)
        self.conns = 0
        self.accepted = 0
        self.dropped = False
        self.mo_sent = False
        self.scts_counter = 0
        self.rejects = dict(r.split(":", 1) for r in args.reject)
        self.send_lock = threading.Lock()
        self.held = {}  # conn -> [(pn, dest)]
        self.hold_timers = {}

    def record(self, conn, direction, frame):
        op, pn, params, ok = parse(frame)
        line = {"conn": conn, "dir": direction, "op": op, "pn": pn, "params": params,
                "raw": frame.hex(), "checksum_ok": ok}
        with self.lock:
            self.log.write(json.dumps(line) + "\n")
        return op, pn, params

    def send(self, sock, conn, op, pn, params):
        frame = encode(op, pn, params)
        with self.send_lock:
            self.record(conn, "out", frame)
            sock.sendall(frame)

    def answer_submit(self, sock, conn, pn, dest):
        if dest in self.rejects:
            self.send(sock, conn, 53, pn, [("900", self.rejects[dest])])
            return None
        scts = self.next_scts()
        self.send(sock, conn, 53, pn, [("021", dest), ("060", scts)])
        return scts

    def release_held(self, sock, conn):
        with self.lock:
            held = self.held.pop(conn, [])
            timer = self.hold_timers.pop(conn, None)
        if timer:
            timer.cancel()
        try:
            for pn, dest in reversed(held):
                self.answer_submit(sock, conn, pn, dest)
        except OSError:
            pass

    def next_scts(self):
        with self.lock:
            self.scts_counter += 1
            n = self.scts_counter
        return time.strftime("%y%m%d%H%M") + "%02d" % (n % 60)

    def serve(self, sock, conn):
        buf = b""
        smsc_pn = 0
        while True:
            try:
                data = sock.recv(4096)
            except OSError:
                break
            if not data:
                break
            buf += data
            while True:
                start = buf.find(STX)
                end = buf.find(ETX, start + 1) if start >= 0 else -1
                if start < 0 or end < 0:
                    break
                frame, buf = buf[start:end + 1], buf[end + 1:]
                op, pn, params = self.record(conn, "in", frame)
                after = self.handle(sock, conn, op, pn, params)
                if after is None:
                    sock.close()
                    return
                for out_op, out_params in after:
                    smsc_pn += 2
                    self.send(sock, conn, out_op, smsc_pn % 256, out_params)
        sock.close()

    def handle(self, sock, conn, op, pn, params):
        """Answers one frame; returns frames the SMSC sends next, or None to drop."""
        a = self.args
        if op == 1:
            if params.get("010") != a.user or params.get("011") != a.password:
                self.send(sock, conn, 51, pn, [("900", "100")])
                return []
            self.send(sock, conn, 51, pn, [])
            with self.lock:
                first = not self.mo_sent
                self.mo_sent = True
            if a.mo and first:
                return [(20, [tuple(i.split("=", 1)) for i in a.mo.split("|")])]
            return []
        if op == 40:
            self.send(sock, conn, 90, pn, [])
            return []
        if op == 2:
            self.send(sock, conn, 52, pn, [])
            return None
        if op == 3:
            dest = params.get("021", "")
            if a.hold:
                with self.lock:
                    held = self.held.setdefault(conn, [])
                    held.append((pn, dest))
                    full = len(held) >= a.hold
                    if not full and conn not in self.hold_timers:
                        timer = threading.Timer(0.3, self.release_held, (sock, conn))
                        self.hold_timers[conn] = timer
                        timer.start()
                if full:
                    self.release_held(sock, conn)
                return []
            scts = self.answer_submit(sock, conn, pn, dest)
            if scts is None:
                return []
            with self.lock:
                self.accepted += 1
                drop = a.drop_after and self.accepted == a.drop_after and not self.dropped
                if drop:
                    self.dropped = True
            if drop:
                return None
            if a.report and "056" in params:
                return [(23, [("021", dest), ("060", scts), ("061", "4"),
                              ("063", time.strftime("%y%m%d%H%M%S"))])]
            return []
        if op in (70, 73):
            return []
        self.send(sock, conn, 98, pn, [("900", "1")])
        return []

    def deliver_to(self, port, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        print("READY", flush=True)
        fields = [tuple(i.split("=", 1)) for i in self.args.mo.split("|")]
        self.send(sock, 1, 20, 2, fields)
        buf = b""
        sock.settimeout(10)
        try:
            while ETX not in buf:
                data = sock.recv(4096)
                if not data:
                    break
                buf += data
        except OSError:
            pass
        if ETX in buf:
            self.record(1, "in", buf[buf.find(STX):buf.find(ETX) + 1])
        sock.close()

    def run(self, port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        print("READY", flush=True)
        while True:
            sock, _ = listener.accept()
            with self.lock:
                self.conns += 1
                conn = self.conns
            threading.Thread(target=self.serve, args=(sock, conn), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--report", action="store_true")
    p.add_argument("--mo", default="")
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--hold", type=int, default=0)
    p.add_argument("--connect-to", type=int, default=0)
    p.add_argument("--source", default="127.0.0.1")
    args = p.parse_args()
    smsc = Smsc(args)
    if args.connect_to:
        target, targs = smsc.deliver_to, (args.connect_to, args.source)
    else:
        target, targs = smsc.run, (args.port,)
    threading.Thread(target=target, args=targs, daemon=True).start()
    sys.stdin.read()  # the test closes our standard input to end us


if __name__ == "__main__":
    main()
