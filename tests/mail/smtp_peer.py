"""The mail relay of the mail sender's tests: aiosmtpd on 127.0.0.1.

smtp_peer.py --log FILE [--cert CRT --key KEY] [--user U --password P]

Prints "port N" once it listens. Every transaction it ends is written to FILE
as one JSON line: {"result": 250 | 451 | 550, "from", "rcpt", "data", "tls",
"user"}. Recipients steer the answers:
  reject...@  RCPT is answered "550 5.1.1 No such user"
  later...@   the first DATA that carries one is answered "451 4.3.0 Try
              again later", later ones are accepted
With --cert STARTTLS is offered and required before MAIL; with --user a
login (over TLS) is required. The peer ends when its standard input closes
or after ten minutes.
"""

import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, log_path):
        self.log_path = log_path
        self.deferred = set()

    def write(self, record):
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def record(self, result, session, envelope):
        self.write({
            "result": result,
            "from": envelope.mail_from,
            "rcpt": list(envelope.rcpt_tos),
            "data": (envelope.original_content or b"").decode("utf-8", "replace"),
            "tls": session.ssl is not None,
            "user": getattr(session, "peer_user", ""),
        })

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            self.write({"result": 550, "from": envelope.mail_from, "rcpt": [address],
                        "data": "", "tls": session.ssl is not None, "user": ""})
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        later = [r for r in envelope.rcpt_tos if r.lower().startswith("later")]
        key = envelope.original_content
        if later and key not in self.deferred:
            self.deferred.add(key)
            self.record(451, session, envelope)
            return "451 4.3.0 Try again later"
        self.record(250, session, envelope)
        return "250 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        if ok:
            session.peer_user = args.user
        return AuthResult(success=ok)

    handler = Handler(args.log)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname="relay.test", tls_context=context,
                    require_starttls=context is not None,
                    authenticator=authenticator if args.user else None,
                    auth_required=bool(args.user), auth_require_tls=True)

    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.add_reader(sys.stdin.fileno(), lambda: loop.stop() if not sys.stdin.read(1) else None)
    loop.call_later(600, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()
