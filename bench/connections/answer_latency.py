#!/usr/bin/env python3
"""Delay from the HTTP answer of a submission to its submit_sm at the SMSC.

Two roles, run as two processes so that neither waits on the other's
interpreter lock:
  answer_latency.py smsc PORTFILE OUTFILE  a minimal SMSC on 127.0.0.1 that
      accepts binds, answers every submit_sm at once and, when stopped with
      SIGTERM, writes "n arrival_ns" per submit whose text holds "L<n>Z"
  answer_latency.py client URL RATE COUNT OUTFILE [FIRST]  sends COUNT
      submissions with texts "L<n>Z" (n from FIRST) at RATE per second over one kept-alive connection
      and writes "n answer_ns" per answer
  answer_latency.py report ANSWERS ARRIVALS  prints p50, p99 and max of
      arrival - answer, in milliseconds
Times are CLOCK_MONOTONIC nanoseconds, which both processes share.
"""
import http.client
import re
import signal
import socket
import struct
import sys
import time
import urllib.parse

MARK = re.compile(rb"L(\d+)Z")


def smsc(port_file, out_file):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    with open(port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))
    arrivals = {}

    def finish(*_):
        with open(out_file, "w") as f:
            for n, t in arrivals.items():
                f.write("%d %d\n" % (n, t))
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            buf += data
            out = b""
            while len(buf) >= 16:
                length, command, _, seq = struct.unpack(">IIII", buf[:16])
                if len(buf) < length:
                    break
                pdu, buf = buf[:length], buf[length:]
                if command in (0x00000001, 0x00000002, 0x00000009):  # binds
                    body = b"bench\0"
                    out += struct.pack(">IIII", 16 + len(body), command | 0x80000000, 0, seq) + body
                elif command == 0x00000004:  # submit_sm
                    m = MARK.search(pdu[16:])
                    if m:
                        arrivals.setdefault(int(m.group(1)), now)
                    body = b"id%d\0" % seq
                    out += struct.pack(">IIII", 16 + len(body), 0x80000004, 0, seq) + body
                elif command in (0x00000006, 0x00000015):  # unbind, enquire_link
                    out += struct.pack(">IIII", 16, command | 0x80000000, 0, seq)
            if out:
                conn.sendall(out)
        conn.close()


def client(url, rate, count, out_file, first=0):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    answers = []
    interval = 1e9 / rate
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    for i in range(count):
        n = first + i
        due = start + i * interval
        wait = due - time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if wait > 0:
            time.sleep(wait / 1e9)
        conn.request("GET", "%s?%s&Text=L%dZ" % (parts.path or "/", parts.query, n))
        response = conn.getresponse()
        response.read()
        answered = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if response.status != 200:
            sys.exit("answer %d to submission %d" % (response.status, n))
        if response.getheader("Connection", "").lower() == "close" or response.version == 10:
            conn.close()
            conn = http.client.HTTPConnection(parts.hostname, parts.port)
        answers.append((n, answered))
    with open(out_file, "w") as f:
        for n, t in answers:
            f.write("%d %d\n" % (n, t))


def report(answers_file, arrivals_file):
    answers = dict(map(int, line.split()) for line in open(answers_file))
    arrivals = dict(map(int, line.split()) for line in open(arrivals_file))
    missing = [n for n in answers if n not in arrivals]
    delays = sorted((arrivals[n] - t) / 1e6 for n, t in answers.items() if n in arrivals)
    if not delays:
        sys.exit("no submission reached the SMSC")
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print("messages=%d p50=%.3f ms p99=%.3f ms max=%.3f ms missing=%d" %
          (len(delays), pick(0.50), pick(0.99), delays[-1], len(missing)))
    if missing:
        sys.exit("%d submissions never reached the SMSC" % len(missing))


if __name__ == "__main__":
    role, args = sys.argv[1], sys.argv[2:]
    if role == "smsc":
        smsc(*args)
    elif role == "client":
        client(args[0], float(args[1]), int(args[2]), args[3], *map(int, args[4:5]))
    else:
        report(*args)
