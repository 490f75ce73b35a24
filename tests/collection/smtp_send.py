#!/usr/bin/python3
"""Sends one message to an SMTP server with Python's smtplib, as a buffer would: optional AUTH LOGIN
(with or without the initial response), a multipart message with the data file as a base64
application/octet-stream part. Prints "OK" when the server took it, else "ERR <code> <text>"."""

import argparse
import os
import smtplib
import sys
from email.message import EmailMessage


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--no-initial-response", action="store_true")
    parser.add_argument("--sender", required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--subject", default="")
    parser.add_argument("--attach")
    args = parser.parse_args()

    message = EmailMessage()
    message["From"] = args.sender
    message["To"] = args.to
    if args.subject:
        message["Subject"] = args.subject
    message.set_content("Data from the buffer\n")
    if args.attach:
        with open(args.attach, "rb") as f:
            message.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                                   filename=os.path.basename(args.attach))
    try:
        with smtplib.SMTP("127.0.0.1", args.port, local_hostname="buffer", timeout=60) as client:
            client.ehlo()
            if args.user is not None:
                client.login(args.user, args.password, initial_response_ok=not args.no_initial_response)
            client.send_message(message, from_addr=args.sender, to_addrs=[args.to])
    except smtplib.SMTPResponseException as e:
        print("ERR %d %s" % (e.smtp_code, e.smtp_error.decode(errors="replace")))
        return 1
    except smtplib.SMTPRecipientsRefused as e:
        code, text = next(iter(e.recipients.values()))
        print("ERR %d %s" % (code, text.decode(errors="replace")))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
