#!/usr/bin/env python3
"""A scripted UCP/EMI SMSC for the gateway's tests.

Listens on 127.0.0.1 (the given port, or one the kernel picks), prints
"port N" once it listens, and serves each connection on a thread of its own:

  60 session management  acknowledged when OAdC and the IRA-coded password
                         match --user/--password, else refused with 07
  51 submit              acknowledged with SM "<AdC>:<SCTS>", or refused with
                         the code --reject gives for the recipient; with NRq=1
                         a delivery notification (53, Dst 0) follows at once
  31 alert               acknowledged
  other                  refused with 03

After the first accepted login it delivers each --mo message (52) once.
With --connect PORT it connects to the gateway's receive listener instead
of listening, and delivers the --mo messages there without a login.
With --notify-via PORT the delivery notifications go instead over a
connection of their own to the gateway's receive listener on PORT (opened at
the first one, without a login), as an SMSC with separate delivery links does.
With --drop-after N it closes the connection (once) right after answering
the Nth submit. Every frame both ways is appended to the --log file as a JSON
line: direction, the raw text between STX and ETX, TRN, O/R, OT, the fields
by name and whether LEN and the checksum were right. It ends when standard
input closes.
"""
import argparse
import json
import socket
import sys
import threading
import time

STX, ETX = 0x02, 0x03
F5X = ["AdC", "OAdC", "AC", "NRq", "NAdC", "NT", "NPID", "LRq", "LRAd", "LPID", "DD",
       "DDT", "VP", "RPID", "SCTS", "Dst", "Rsn", "DSCTS", "MT", "NB", "Msg", "MMS", "PR",
       "DCs", "MCLs", "RPI", "CPg", "RPLy", "OTOA", "HPLMN", "XSer", "RES4", "RES5"]
F60 = ["OAdC", "OTON", "ONPI", "STYP", "PWD", "NPWD", "VERS", "LAdC", "LTON", "LNPI", "OPID",
       "RES1"]
F31 = ["AdC", "PID"]
OPERATION_FIELDS = {31: F31, 51: F5X, 52: F5X, 53: F5X, 60: F60}


def checksum(text):
    return "%02X" % (sum(text.encode("latin-1")) & 0xFF)


def encode(trn, kind, ot, fields):
    data = "".join(f + "/" for f in fields)
    length = 14 + len(data) + 2
    text = "%02d/%05d/%s/%02d/%s" % (trn, length, kind, ot, data)
    return text + checksum(text)


def field_names(kind, ot, fields):
    if kind == "O":
        return OPERATION_FIELDS.get(ot, [])
    if fields and fields[0] == "N":
        return ["NACK", "EC", "SM"]
    return ["ACK", "MVP", "SM"] if 51 <= ot <= 53 else ["ACK", "SM"]


def parse(body):
    parts = body.split("/")
    rec = {"raw": body, "len_ok": False, "checksum_ok": False}
    try:
        rec["trn"], rec["kind"], rec["ot"] = int(parts[0]), parts[2], int(parts[3])
        rec["len_ok"] = int(parts[1]) == len(body)
    except (ValueError, IndexError):
        return rec
    rec["checksum_ok"] = parts[-1] == checksum(body[:-2])
    data = parts[4:-1]
    names = field_names(rec["kind"], rec["ot"], data)
    rec["field_count"] = len(data)
    rec["fields"] = {names[i] if i < len(names) else "#%d" % i: v for i, v in enumerate(data)}
    return rec


def ira(text):
    return text.encode("latin-1").hex().upper()


class Smsc:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log = open(args.log, "a", encoding="utf-8")
        self.submits = 0
        self.dropped = False
        self.mo_sent = False
        self.scts = int(time.time())
        self.reject = dict(r.split("=", 1) for r in args.reject)
        self.notify_link = None

    def notifier(self, link):
        """The link delivery notifications go out on."""
        if not self.args.notify_via:
            return link
        with self.lock:
            if self.notify_link is None:
                # The gateway may still be starting its listener (it sends
                # before the listener is up on a busy machine): try again
                # for a while, as an SMSC would.
                deadline = time.monotonic() + 30
                while True:
                    try:
                        sock = socket.create_connection(("127.0.0.1", self.args.notify_via),
                                                        timeout=5)
                        break
                    except ConnectionRefusedError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.2)
                sock.settimeout(None)
                self.notify_link = Link(self, sock, 0)
                self.notify_link.logged_in = True
                threading.Thread(target=self.serve_link, args=(self.notify_link,),
                                 daemon=True).start()
            return self.notify_link

    def record(self, conn_id, direction, body):
        rec = parse(body)
        rec.update({"conn": conn_id, "dir": direction})
        with self.lock:
            self.log.write(json.dumps(rec) + "\n")
            self.log.flush()
        return rec

    def event(self, conn_id, name):
        with self.lock:
            self.log.write(json.dumps({"conn": conn_id, "event": name}) + "\n")
            self.log.flush()

    def next_scts(self):
        with self.lock:
            self.scts += 1
            return time.strftime("%d%m%y%H%M%S", time.gmtime(self.scts))

    def serve(self, sock, conn_id):
        self.event(conn_id, "connect")
        self.serve_link(Link(self, sock, conn_id))

    def serve_link(self, link):
        try:
            link.run()
        except OSError:
            pass
        finally:
            self.event(link.conn_id, "close")
            link.sock.close()


class Link:
    def __init__(self, smsc, sock, conn_id):
        self.smsc, self.sock, self.conn_id = smsc, sock, conn_id
        self.trn = 0
        self.logged_in = False

    def send(self, body):
        self.smsc.record(self.conn_id, "out", body)
        self.sock.sendall(bytes([STX]) + body.encode("latin-1") + bytes([ETX]))

    def operation(self, ot, fields):
        self.send(encode(self.trn, "O", ot, fields))
        self.trn = (self.trn + 1) % 100

    def run(self):
        buf = b""
        while True:
            data = self.sock.recv(4096)
            if not data:
                return
            buf += data
            while True:
                start, end = buf.find(bytes([STX])), buf.find(bytes([ETX]))
                if start < 0 or end < start:
                    break
                body = buf[start + 1:end].decode("latin-1")
                buf = buf[end + 1:]
                if not self.handle(self.smsc.record(self.conn_id, "in", body)):
                    return

    def answer(self, rec, fields):
        self.send(encode(rec["trn"], "R", rec["ot"], fields))

    def handle(self, rec):
        if rec.get("kind") != "O":
            return True
        ot, f = rec["ot"], rec.get("fields", {})
        if ot == 60:
            args = self.smsc.args
            ok = f.get("OAdC") == args.user and f.get("PWD") == ira(args.password)
            self.answer(rec, ["A", ""] if ok else ["N", "07", ""])
            self.logged_in = self.logged_in or ok
            if ok:
                self.deliver_mo()
        elif ot == 51:
            return self.submit(rec, f)
        elif ot == 31:
            self.answer(rec, ["A", ""])
        else:
            self.answer(rec, ["N", "03", ""])
        return True

    def submit(self, rec, f):
        code = self.smsc.reject.get(f.get("AdC", ""))
        if code or not self.logged_in:
            self.answer(rec, ["N", code or "04", ""])
            return True
        scts = self.smsc.next_scts()
        self.answer(rec, ["A", "", "%s:%s" % (f["AdC"], scts)])
        if f.get("NRq") == "1":
            fields = [""] * len(F5X)
            fields[F5X.index("AdC")] = f.get("OAdC", "")
            fields[F5X.index("OAdC")] = f["AdC"]
            fields[F5X.index("SCTS")] = scts
            fields[F5X.index("Dst")] = "0"
            fields[F5X.index("Rsn")] = "000"
            fields[F5X.index("DSCTS")] = scts
            fields[F5X.index("MT")] = "3"
            fields[F5X.index("Msg")] = ira("Message delivered")
            self.smsc.notifier(self).operation(53, fields)
        with self.smsc.lock:
            self.smsc.submits += 1
            drop = (self.smsc.args.drop_after and not self.smsc.dropped and
                    self.smsc.submits >= self.smsc.args.drop_after)
            if drop:
                self.smsc.dropped = True
        if drop:
            self.smsc.event(self.conn_id, "drop")
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        return True

    def deliver_mo(self):
        with self.smsc.lock:
            if self.smsc.mo_sent or not self.smsc.args.mo:
                return
            self.smsc.mo_sent = True
        for mo in self.smsc.args.mo:
            sender, recipient, text = mo.split(",", 2)
            fields = [""] * len(F5X)
            fields[F5X.index("AdC")] = recipient
            fields[F5X.index("OAdC")] = sender
            fields[F5X.index("SCTS")] = self.smsc.next_scts()
            fields[F5X.index("MT")] = "3"
            fields[F5X.index("Msg")] = ira(text)
            self.operation(52, fields)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="gateway")
    p.add_argument("--password", default="secret")
    p.add_argument("--reject", action="append", default=[], help="RECIPIENT=EC")
    p.add_argument("--mo", action="append", default=[], help="SENDER,RECIPIENT,TEXT")
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--connect", type=int, default=0)
    p.add_argument("--notify-via", type=int, default=0)
    args = p.parse_args()
    smsc = Smsc(args)
    if args.connect:
        sock = socket.create_connection(("127.0.0.1", args.connect), timeout=5)
        sock.settimeout(None)
        link = Link(smsc, sock, 1)
        link.logged_in = True
        print("port %d" % args.connect, flush=True)
        link.deliver_mo()
        threading.Thread(target=smsc.serve_link, args=(link,), daemon=True).start()
        sys.stdin.read()
        return
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)

    def accept_loop():
        conn_id = 0
        while True:
            sock, _ = listener.accept()
            conn_id += 1
            threading.Thread(target=smsc.serve, args=(sock, conn_id), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
