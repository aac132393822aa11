#!/usr/bin/python3
"""A scripted GSM modem for the modem connection tests.

Speaks AT commands on a pseudo-terminal (--pty LINK: the slave's path is
linked at LINK) or on TCP (--tcp PORT, one connection at a time, optionally
behind a telnet-style login). What it does is read from a JSON script:

  "split": true            answers go out three bytes at a time, 3 ms apart
  "cmgs": [...]            the fate of each AT+CMGS in turn ("ok" after the
                           list): "ok", "cms:<code>" (+CMS ERROR), "error",
                           "silent" (no answer to this message), "mute" (no
                           answer to anything for "mute_seconds", or until
                           "mute_until_ignored": [command, N] has gone
                           unanswered N times, or on this connection),
                           "no_prompt" (no ">" and no answer)
  "cmt_in_answer": [...]   messages (see below) pushed as "+CMT:" in the
                           middle of the next answers to AT+CMGS
  "storage": [...]         messages waiting in the "SM" store
  "reports": "store"|"cds" a status report for every message sent with a
                           report request, stored or pushed as "+CDS:" (in
                           text mode a report is requested by the first
                           octet set with AT+CSMP, and given in text form)
  "report_status": N       the status octet of those reports (default 0)
  "pdu_mode": false         AT+CMGF=0 is refused (a text-mode-only modem)
  "login": {"user": ..., "password": ...}   (TCP) ask for both first
  "banner": "text"         (TCP) sent after the login, before AT

A message is {"number": ..., "text": ...} (optionally "unicode": true,
"long": true, "binary": "<hex>"): its SMS-DELIVER PDUs are built with
python3-gammu's encoder. Every PDU written after AT+CMGS is decoded with
gammu.DecodePDU and logged.

Each event is one JSON line in --log: {"cmd": ...}, {"pdu": hex, "decoded":
{...}}, {"text": ..., "to": ...} (text mode), {"delivered": hex}, {"deleted": index}, {"connection": n}.
"""

import argparse
import datetime
import json
import os
import pty
import socket
import sys
import time
import tty

import gammu

SMSC = "+447700000000"
STAMP = datetime.datetime(2026, 12, 13, 10, 0, 0)


def jsonable(value):
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, bytes):
        return value.hex().upper()
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    return value


def deliver_pdus(message):
    """SMS-DELIVER PDUs (hex, with service centre) built by gammu."""
    if "binary" in message:
        parts = gammu.EncodeSMS({"Class": -1, "Entries": [
            {"ID": "ConcatenatedTextLong", "Buffer": "x"}]})
        parts[0].update({"Coding": "8bit", "Text": bytes.fromhex(message["binary"]),
                         "UDH": {"Type": "NoUDH", "Text": b""},
                         "Length": len(message["binary"]) // 2})
    else:
        parts = gammu.EncodeSMS({"Class": -1, "Unicode": bool(message.get("unicode")),
                                 "Entries": [{"ID": "ConcatenatedTextLong",
                                              "Buffer": message["text"]}]})
    out = []
    for part in parts:
        part.update({"Type": "Deliver", "Number": message["number"],
                     "SMSC": {"Number": SMSC, "Location": 0},
                     "DateTime": STAMP, "SMSCDateTime": STAMP})
        out.append(gammu.EncodePDU(part, Layout="Deliver").hex().upper())
    return out


def semi_octets(number):
    digits = number.lstrip("+")
    padded = digits + ("F" if len(digits) % 2 else "")
    swapped = "".join(padded[i + 1] + padded[i] for i in range(0, len(padded), 2))
    kind = "91" if number.startswith("+") else "81"
    return "%02X%s%s" % (len(digits), kind, swapped)


def status_report_pdu(reference, recipient, status):
    """An SMS-STATUS-REPORT (gammu decodes these but cannot build them)."""
    stamp = "62213101000000"  # 2026-12-13 10:00:00 +00
    done = "62213101050000"   # 2026-12-13 10:50:00 +00
    smsc = semi_octets(SMSC)
    smsc = "%02X%s" % (len(smsc) // 2 - 1, smsc[2:])
    return "%s06%02X%s%s%s%02X" % (smsc, reference, semi_octets(recipient), stamp, done, status)


def status_report_text(reference, recipient, status):
    """The same report in text mode: <fo>,<mr>,<ra>,<tora>,<scts>,<dt>,<st>."""
    kind = 145 if recipient.startswith("+") else 129
    return '6,%d,"%s",%d,"26/12/13,10:00:00+00","26/12/13,10:50:00+00",%d' % (
        reference, recipient, kind, status)


class Modem:
    def __init__(self, script, log):
        self.script = script
        self.log = open(log, "a", buffering=1)
        self.cmgs = list(script.get("cmgs", []))
        self.cmt_in_answer = [(m, p) for m in script.get("cmt_in_answer", [])
                              for p in deliver_pdus(m)]
        self.store = {"SM": [], "ME": []}
        self.next_index = 1
        self.text_mode = False
        self.text_first_octet = 17  # AT+CSMP's first parameter
        for m in script.get("storage", []):
            for pdu in deliver_pdus(m):
                self.put("SM", pdu, m)
        self.memory = "SM"
        self.reference = 40
        self.connection = 0
        self.mute_until = 0

    def note(self, **event):
        self.log.write(json.dumps(jsonable(event)) + "\n")

    def put(self, memory, pdu, message=None, text_report=None):
        self.store[memory].append({"index": self.next_index, "pdu": pdu, "read": False,
                                   "message": message, "text_report": text_report})
        self.next_index += 1

    # One connection's dialogue; `send` writes bytes, `recv` returns bytes
    # (b"" when the other side has gone).
    def serve(self, send, recv):
        self.connection += 1
        self.note(connection=self.connection)
        self.send, self.input_len = send, None
        if self.script.get("mute_seconds") is None and \
                self.script.get("mute_until_ignored") is None:
            self.mute_until = 0
        buffer = b""
        while True:
            data = recv()
            if data is None:
                continue
            if data == b"":
                return
            buffer += data
            buffer = self.consume(buffer)

    def consume(self, buffer):
        while True:
            if self.input_len is not None:
                if b"\x1b" in buffer:
                    self.note(cmd="<ESC>")
                    self.input_len = None
                    buffer = buffer[buffer.index(b"\x1b") + 1:]
                    continue
                if b"\x1a" not in buffer:
                    return buffer
                body, buffer = buffer.split(b"\x1a", 1)
                self.message_body(body.decode("latin-1").strip())
                continue
            ends = [i for i in (buffer.find(b"\r"), buffer.find(b"\x1a"),
                                buffer.find(b"\x1b")) if i >= 0]
            if not ends:
                return buffer
            end = min(ends)
            line, buffer = buffer[:end].decode("latin-1").strip(), buffer[end + 1:]
            if line:
                self.note(cmd=line)
                self.command(line)

    def answer(self, text):
        if time.time() < self.mute_until:
            return
        data = text.encode("latin-1")
        if not self.script.get("split"):
            self.send(data)
            return
        for i in range(0, len(data), 3):
            self.send(data[i:i + 3])
            time.sleep(0.003)

    def command(self, line):
        up = line.upper()
        ignored = self.script.get("mute_until_ignored")
        if ignored and time.time() < self.mute_until and up.startswith(ignored[0]):
            self.ignored = getattr(self, "ignored", 0) + 1
            if self.ignored >= ignored[1]:
                self.mute_until = 0  # this one goes unanswered, the next is answered
                return
        if up.startswith("AT+CMGS="):
            fate = self.cmgs.pop(0) if self.cmgs else "ok"
            self.fate = fate
            if fate == "mute":
                self.mute_until = time.time() + self.script.get("mute_seconds", 1e9)
            if fate == "no_prompt":
                return
            self.input_len = up[8:]
            self.answer("\r\n> ")
            return
        handler = self.COMMANDS.get(up.split("=")[0].split("?")[0])
        if handler:
            handler(self, up)
        elif up.startswith("AT"):
            self.answer("\r\nOK\r\n")
        else:
            self.answer("\r\nERROR\r\n")

    def message_body(self, body):
        length, fate = self.input_len, self.fate
        self.input_len = None
        if self.text_mode:
            number = length.strip('"')
            self.note(text=body, to=number)
            self.answer_sent(fate, {"Number": number}, self.text_first_octet)
            return
        try:
            decoded = gammu.DecodePDU(bytes.fromhex(body), SMSC=True)
        except Exception as error:  # logged for the test to see
            decoded = {"error": repr(error)}
        first = -1
        try:
            first = bytes.fromhex(body)[bytes.fromhex(body)[0] + 1]
        except (ValueError, IndexError):
            pass
        self.note(pdu=body, length=length, first_octet=first, decoded=decoded)
        self.answer_sent(fate, decoded, first)

    def answer_sent(self, fate, decoded, first):
        if fate in ("silent", "mute", "no_prompt"):
            return
        if fate.startswith("cms:"):
            self.answer("\r\n+CMS ERROR: %s\r\n" % fate[4:])
            return
        if fate == "error":
            self.answer("\r\nERROR\r\n")
            return
        reference = self.reference
        self.reference = self.reference % 255 + 1
        middle = ""
        if self.cmt_in_answer:
            message, pdu = self.cmt_in_answer.pop(0)
            self.note(delivered=pdu)
            if self.text_mode:
                middle = '\r\n+CMT: "%s",,"26/12/13,10:00:00+00"\r\n%s\r\n' % (
                    message["number"], message["text"])
            else:
                middle = "\r\n+CMT: ,%d\r\n%s\r\n" % (len(pdu) // 2 - 8, pdu)
        self.answer("\r\n+CMGS: %d\r\n%s\r\nOK\r\n" % (reference, middle))
        if self.script.get("reports") and first >= 0 and first & 0x20:
            number = decoded.get("Number", "") if isinstance(decoded, dict) else ""
            status = self.script.get("report_status", 0)
            pdu = status_report_pdu(reference, number, status)
            text = status_report_text(reference, number, status)
            self.note(report=pdu, decoded=gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True),
                      text_report=text)
            if self.script["reports"] == "cds":
                if self.text_mode:
                    self.answer("\r\n+CDS: %s\r\n" % text)
                else:
                    self.answer("\r\n+CDS: %d\r\n%s\r\n" % (len(pdu) // 2 - 8, pdu))
            else:
                self.put("SM", pdu, text_report=text)
                self.answer('\r\n+CDSI: "SM",%d\r\n' % (self.next_index - 1))

    def cfun(self, up):
        self.answer("\r\n+CFUN: 1\r\n\r\nOK\r\n")

    def cpms(self, up):
        if up == "AT+CPMS=?":
            self.answer('\r\n+CPMS: ("ME","SM"),("ME","SM"),("ME","SM")\r\n\r\nOK\r\n')
            return
        if "=" in up:
            self.memory = up.split("=")[1].split(",")[0].strip('"')
            if self.memory not in self.store:
                self.answer("\r\n+CMS ERROR: 302\r\n")
                return
        n = len(self.store[self.memory])
        self.answer('\r\n+CPMS: %d,30,%d,30,%d,30\r\n\r\nOK\r\n' % (n, n, n))

    def cmgf(self, up):
        mode = up.split("=")[1] if "=" in up else ""
        if mode == "0" and self.script.get("pdu_mode", True) or mode == "1":
            self.text_mode = mode == "1"
            self.answer("\r\nOK\r\n")
        else:
            self.answer("\r\nERROR\r\n")

    def cmgl(self, up):
        which = up.split("=")[1] if "=" in up else "4"
        wanted = {"0": [False], "1": [True], "4": [False, True], '"REC UNREAD"': [False],
                  '"REC READ"': [True], '"ALL"': [False, True]}.get(which)
        if wanted is None:
            self.answer("\r\n+CMS ERROR: 302\r\n")
            return
        text = ""
        for entry in self.store[self.memory]:
            if entry["read"] not in wanted:
                continue
            status = 1 if entry["read"] else 0
            entry["read"] = True
            pdu = entry["pdu"]
            if self.text_mode and entry["text_report"]:
                text += '\r\n+CMGL: %d,"REC %s",%s' % (
                    entry["index"], "READ" if status else "UNREAD", entry["text_report"])
            elif self.text_mode:
                text += '\r\n+CMGL: %d,"REC %s","%s",,"26/12/13,10:00:00+00"\r\n%s' % (
                    entry["index"], "READ" if status else "UNREAD", entry["message"]["number"],
                    entry["message"]["text"])
            else:
                text += "\r\n+CMGL: %d,%d,,%d\r\n%s" % (entry["index"], status,
                                                        len(pdu) // 2 - 8, pdu)
            self.note(delivered=pdu)
        self.answer(text + "\r\n\r\nOK\r\n")

    def csmp(self, up):
        if "=" in up:
            self.text_first_octet = int(up.split("=")[1].split(",")[0] or 17)
        self.answer("\r\nOK\r\n")

    def cmgd(self, up):
        index = int(up.split("=")[1].split(",")[0])
        before = len(self.store[self.memory])
        self.store[self.memory] = [e for e in self.store[self.memory] if e["index"] != index]
        self.note(deleted=index, memory=self.memory)
        self.answer("\r\nOK\r\n" if len(self.store[self.memory]) < before
                    else "\r\n+CMS ERROR: 321\r\n")

    COMMANDS = {
        "AT+CFUN": cfun,
        "AT+CPMS": cpms,
        "AT+CMGL": cmgl,
        "AT+CMGD": cmgd,
        "AT+CMGF": cmgf,
        "AT+CSMP": csmp,
        "AT+CPIN": lambda self, up: self.answer("\r\n+CPIN: READY\r\n\r\nOK\r\n"),
        "ATI0": lambda self, up: self.answer("\r\nFake GSM modem\r\n\r\nOK\r\n"),
        "AT+CSCA": lambda self, up: self.answer('\r\n+CSCA: "%s",145\r\n\r\nOK\r\n' % SMSC),
    }


def serve_pty(modem, link):
    master, slave = pty.openpty()
    tty.setraw(slave)
    # The slave stays open here too, so the master never sees a hang-up
    # between two openings by the gateway.
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print("ready", flush=True)

    def recv():
        try:
            return os.read(master, 4096)
        except OSError:
            time.sleep(0.05)
            return None

    modem.serve(lambda data: os.write(master, data), recv)


def serve_tcp(modem, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            login(modem, conn)
            modem.serve(conn.sendall, lambda: conn.recv(4096))
        except OSError:
            pass
        conn.close()


def read_line(conn):
    line = b""
    while not line.endswith(b"\r"):
        data = conn.recv(1)
        if not data:
            raise OSError("closed")
        if data == b"\xff":  # a telnet answer: command and option
            answer = b""
            while len(answer) < 2:
                more = conn.recv(2 - len(answer))
                if not more:
                    raise OSError("closed")
                answer += more
            MODEM.note(telnet=answer.hex().upper())
            continue
        line += data
    return line.decode("latin-1").strip()


def login(modem, conn):
    conn.sendall(b"\xff\xfd\x03")  # IAC DO SUPPRESS-GO-AHEAD
    script = modem.script.get("login")
    if script:
        conn.sendall(b"\r\nUsername: ")
        modem.note(user=read_line(conn))
        conn.sendall(b"\r\nPassword: ")
        modem.note(password=read_line(conn))
    if modem.script.get("banner"):
        conn.sendall(modem.script["banner"].encode() + b"\r\n")


def main():
    global MODEM
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pty")
    parser.add_argument("--tcp", type=int)
    args = parser.parse_args()
    with open(args.script) as f:
        MODEM = Modem(json.load(f), args.log)
    if args.pty:
        serve_pty(MODEM, args.pty)
    else:
        serve_tcp(MODEM, args.tcp)


if __name__ == "__main__":
    sys.exit(main())
