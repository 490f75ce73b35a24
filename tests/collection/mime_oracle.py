#!/usr/bin/env python3
"""Python's email package as an independent decoder for the attachment tests.

    mime_oracle.py make DIR          writes a set of messages, DIR/NNN.eml: built with email.mime as a
                                     mail client would, and by hand where a client would not
    mime_oracle.py extract FILE...   prints one line per file: the hex of the decoded payload of its
                                     first part whose content type contains "octet" and the hex of
                                     that part's file name, each after a "+", or "-" for each when it has none
"""

import base64
import binascii
import email
import email.policy
import email.utils
import os
import random
import sys
from email import encoders
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = b"\r\n"


def random_bytes(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size))


def as_smtp(message):
    return message.as_bytes(policy=email.policy.SMTP)


def client_messages(rng):
    """Multipart messages as Python's own MIME classes write them."""
    for size in (0, 1, 2, 3, 4, 57, 58, 1000, 65536, 200000):
        message = MIMEMultipart()
        message["Subject"] = "data %d" % size
        message.attach(MIMEText("Data file attached.\r\n"))
        message.attach(MIMEApplication(random_bytes(rng, size), Name="north_%d.zlib" % size))
        message.get_payload()[1].add_header("Content-Disposition", "attachment", filename="north_%d.zlib" % size)
        yield as_smtp(message)
    for size in (1, 100, 5000):
        # Quoted-printable: the random bytes' LFs become line breaks, everything else is escaped or kept.
        message = MIMEMultipart()
        message.attach(MIMEApplication(random_bytes(rng, size), _encoder=encoders.encode_quopri))
        yield as_smtp(message)
    # Nested: the attachment after an alternative part, and the first of two octet parts.
    message = MIMEMultipart()
    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("plain"))
    alternative.attach(MIMEText("<p>html</p>", "html"))
    message.attach(alternative)
    message.attach(MIMEApplication(random_bytes(rng, 3000), Name="first.dat"))
    message.attach(MIMEApplication(random_bytes(rng, 3000), Name="second.dat"))
    yield as_smtp(message)
    # Not multipart: no attachment, though the message is an octet stream.
    yield as_smtp(MIMEApplication(random_bytes(rng, 100)))


def hand_message(boundary, parts, line_end=CRLF, preamble=b"", epilogue=b""):
    head = b"Subject: by hand" + line_end + b'Content-Type: multipart/mixed; boundary="' + boundary + b'"' + line_end
    body = head + line_end + preamble
    for header, content in parts:
        body += b"--" + boundary + line_end + header.replace(b"\n", line_end) + line_end + content + line_end
    return body + b"--" + boundary + b"--" + line_end + epilogue


def octet(encoding, name=b"data.bin"):
    return (b"Content-Type: application/octet-stream\n"
            b"Content-Transfer-Encoding: " + encoding + b"\n"
            b'Content-Disposition: attachment; filename="' + name + b'"\n')


def wrapped_base64(rng, data, junk):
    """Base64 in lines of random lengths, with characters outside the alphabet strewn in."""
    text = base64.b64encode(data)
    body = bytearray()
    for i, c in enumerate(text):
        if junk and rng.random() < 0.05 and c != ord("="):
            body += rng.choice([b"*", b"!", b".", b" ", b"\t", b"#", b"\x00", b"\xff"])
        body.append(c)
        if rng.random() < 0.03:
            body += CRLF
    return bytes(body)


def uuencoded(data):
    lines = [b"begin 644 data.bin"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]).rstrip(b"\n"))
    lines += [b"`", b"end"]
    return CRLF.join(lines)


def hand_messages(rng):
    """What a client does not write but a buffer or a relay might."""
    data = random_bytes(rng, 5000)
    yield hand_message(b"odd", [(octet(b"base64"), wrapped_base64(rng, data, junk=False))])
    yield hand_message(b"junk", [(octet(b"base64"), wrapped_base64(rng, data, junk=True))])
    yield hand_message(b"uu", [(octet(b"x-uuencode"), uuencoded(data))])
    yield hand_message(b"lf", [(octet(b"base64"), base64.encodebytes(data).replace(b"\n", b"\r\n"))], line_end=b"\n")
    yield hand_message(b"a b (c)=d", [(b"Content-Type: text/plain\n", b"text"),
                                      (octet(b"BASE64", b"x y.zlib"), base64.encodebytes(data).rstrip())],
                       preamble=b"--a b (c)=d is not this" + CRLF, epilogue=base64.encodebytes(data))
    text = CRLF.join(b"line %d \x01\xfe" % i for i in range(300))
    yield hand_message(b"8bit", [(octet(b"8bit"), text + CRLF)])
    yield hand_message(b"empty", [(octet(b"base64"), b""), (octet(b"base64"), b"QUJD")])
    yield hand_message(b"qp", [(octet(b"quoted-printable"), b"a=3Db =ZZ=\r\nsoft=\r\n\r\nend  ")])
    yield hand_message(b"capitals", [(b"CONTENT-TYPE: APPLICATION/OCTET-STREAM\n", b"as read\r\n\r\n")])
    yield hand_message(b"none", [(b"Content-Type: text/plain\n", b"no attachment")])


def make(directory):
    rng = random.Random(11)
    messages = list(client_messages(rng)) + list(hand_messages(rng))
    for number, message in enumerate(messages):
        with open(os.path.join(directory, "%03d.eml" % number), "wb") as file:
            file.write(message)


def extract(path):
    # From bytes: the file reader would turn every line end into LF.
    with open(path, "rb") as file:
        message = email.message_from_bytes(file.read(), policy=email.policy.compat32)
    for part in message.walk():
        if part is message or part.is_multipart() or "octet" not in part.get_content_type():
            continue
        # Only Content-Disposition's: get_filename() would fall back to Content-Type's "name".
        name = part.get_param("filename", None, "content-disposition")
        if name is not None:
            name = email.utils.collapse_rfc2231_value(name)
        name_hex = "+" + name.encode("utf-8", "surrogateescape").hex() if name is not None else "-"
        return "+" + part.get_payload(decode=True).hex() + " " + name_hex
    return "- -"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "extract":
        for path in sys.argv[2:]:
            print(extract(path))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
