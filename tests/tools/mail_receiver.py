#!/usr/bin/python3
"""A real SMTP receiver (aiosmtpd) for the simulated buffer's e-mail tests.

Listens on a free loopback port, prints "PORT <n>" once it does, and runs until it is terminated or
its standard input closes. The end of each message's DATA is answered by the next entry of --replies
(the last one repeats): a reply code such as 250, 451 or 550, "drop" (the connection is cut with no
reply) or "stall" (no reply, the connection left open). Each end of DATA is appended to attempts.txt
in --store as "<reply> <subject>". A message answered 250 is stored there as NNNN.eml (the content as
received, dot-stuffing taken off), with NNNN.txt, what Python's email package makes of it, and
NNNN.bin, the decoded bytes of its first application/octet-stream part.

With --user and --password, AUTH LOGIN (without TLS) is required and checked. With --long-lines a
line of any length is taken; otherwise aiosmtpd answers a line over 1001 bytes with 500.
"""
import argparse
import asyncio
import email
import email.policy
import email.utils
import os
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


def describe(envelope, login):
    """The message as the email package reads it, one "key: value" line each."""
    message = email.message_from_bytes(envelope.original_content, policy=email.policy.compat32)
    lines = [
        "mail-from: " + envelope.mail_from,
        "rcpt-to: " + ",".join(envelope.rcpt_tos),
        "login: " + (login or "-"),
        "multipart: " + ("yes" if message.is_multipart() else "no"),
        "content-type: " + message.get_content_type(),
        "subject: " + str(message.get("Subject", "")),
        "message-id: " + str(message.get("Message-ID", "missing")),
    ]
    date = message.get("Date")
    try:
        valid = date is not None and email.utils.parsedate_to_datetime(date) is not None
    except (TypeError, ValueError):
        valid = False
    lines.append("date: " + ("valid" if valid else "invalid"))
    defects = []
    payload = None
    octet_parts = 0
    for part in message.walk():
        defects += [type(d).__name__ for d in part.defects]
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        disposition = (part.get("Content-Disposition") or "-").split(";")[0].strip()
        lines.append("part: %s|%s|%s|%d" % (part.get_content_type(), part.get_filename() or "-",
                                           disposition, len(data)))
        if part.get_content_type() == "application/octet-stream":
            octet_parts += 1
            if payload is None:
                payload = data
    lines.append("octet-parts: %d" % octet_parts)
    lines.append("defects: " + (",".join(defects) if defects else "none"))
    return "\n".join(lines) + "\n", payload


class Handler:
    def __init__(self, store, replies):
        self.store = store
        self.replies = replies
        self.count = 0  # ends of DATA
        self.stored = 0

    def next_reply(self):
        reply = self.replies[min(self.count, len(self.replies) - 1)]
        self.count += 1
        return reply

    async def handle_DATA(self, server, session, envelope):
        reply = self.next_reply()
        message = email.message_from_bytes(envelope.original_content)
        with open(os.path.join(self.store, "attempts.txt"), "a") as out:
            out.write("%s %s\n" % (reply, message.get("Subject", "")))
        if reply == "drop":
            # abort() marks the transport lost at once, so the reply returned below is never sent.
            server.transport.abort()
            return "250 never sent"
        if reply == "stall":
            await asyncio.Event().wait()  # until the client gives up and the session is cancelled
        if reply != "250":
            return reply + " Refused by the test receiver"
        self.stored += 1
        base = os.path.join(self.store, "%04d" % self.stored)
        text, payload = describe(envelope, session.auth_data)
        with open(base + ".eml", "wb") as out:
            out.write(envelope.original_content)
        if payload is not None:
            with open(base + ".bin", "wb") as out:
                out.write(payload)
        # The description last: a test waits for it.
        with open(base + ".txt.part", "w") as out:
            out.write(text)
        os.rename(base + ".txt.part", base + ".txt")
        return "250 Ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--replies", default="250")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--long-lines", action="store_true")
    args = parser.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and auth_data.login.decode() == args.user and
              auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)

    class Receiver(SMTP):
        line_length_limit = (1 << 24) if args.long_lines else SMTP.line_length_limit

    handler = Handler(args.store, args.replies.split(","))
    auth = args.user is not None
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: Receiver(handler, hostname="receiver", data_size_limit=None, loop=loop,
                         authenticator=authenticator if auth else None, auth_required=auth,
                         auth_require_tls=False),
        "127.0.0.1", 0))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    def stop(*_):
        os._exit(0)

    loop.add_signal_handler(15, stop)
    # The parent going away closes our standard input: stop with it.
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
