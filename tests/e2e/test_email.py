#!/usr/bin/python3
"""End-to-end: an e-mail site fed by the simulated buffer and by swaks, through the collector's own
SMTP listener, the queue and delivery into the site's output file.

Environment as for test_collector.
"""
import base64
import os
import re
import subprocess
import unittest

from test_collector import CollectorFixture, KEY, read, wait_until


class EmailTest(CollectorFixture):
    def start_with_email_site(self, out):
        self.collector.write_sites([{"Name": "West", "Mode": "Email", "Destination": out + "/west.txt",
                                     "Device": "", "Port": 0, "Key": KEY}])
        self.collector.write_options("[Email]\nAuthenticate=1\nUsername=logger\nPassword=pw\n")
        self.collector.start()

    def test_a_buffer_sending_by_email_is_collected_and_delivered(self):
        out = self.folder("out")
        self.start_with_email_site(out)
        sender = self.buffer("west", "--make", "3", "--site", "West", "--key", KEY, "--compress",
                             "--smtp", "127.0.0.1:%d" % self.collector.smtp_port, "--smtp-user", "LOGGER",
                             "--smtp-password", "PW", "--send-every", "1")
        wait_until(lambda: not sender.files(), what="the buffer's files sent")
        wait_until(lambda: read(out + "/west.txt").count("\r\n") == 30, what="every file delivered")
        self.assertTrue(all(line.startswith("West,") for line in read(out + "/west.txt").splitlines()))
        self.assertEqual(self.collector.stop(), 0)

        log = self.collector.log_lines()
        extracted = [l for l in log if ',"E",' in l and '"File:D' in l]
        self.assertEqual(len(extracted), 3, log)
        self.assertTrue(all('"*E*"' not in l for l in extracted))
        stored = [n for n in os.listdir(self.collector.path("archive")) if n.endswith("_West.eml")]
        self.assertEqual(len(stored), 3, stored)
        self.assertEqual(os.listdir(self.collector.path("queue")), [])
        saved = re.search(r"EmailID_dec=\$([0-9A-F]{16})", read(self.collector.path("qxcollector.ini")))
        self.assertIsNotNone(saved)
        self.assertGreaterEqual(int(saved.group(1), 16), 4)

    def test_swaks_with_an_attachment_and_a_stranger_refused(self):
        out = self.folder("out")
        self.start_with_email_site(out)
        data = os.path.join(self.tmp, "reading.dat")
        with open(data, "wb") as f:
            f.write(b"West,1,1,2026-12-12 10:00:00,42\r\n")
        swaks = ["swaks", "--server", "127.0.0.1:%d" % self.collector.smtp_port, "--to", "collector@example.com",
                 "--auth", "LOGIN", "--auth-user", "logger", "--auth-password", "pw", "--timeout", "30"]
        stranger = subprocess.run(swaks + ["--from", "Nobody@example.com"], capture_output=True, text=True,
                                  timeout=60)
        self.assertNotEqual(stranger.returncode, 0)
        self.assertIn("500 Nobody@example.com Address Error", stranger.stdout)
        sent = subprocess.run(swaks + ["--from", "west@example.com", "--header", "Subject: reading",
                                       "--attach", data], capture_output=True, text=True, timeout=60)
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
        # Plain data behind no header: delivered as it is.
        wait_until(lambda: read(out + "/west.txt"), what="the attachment delivered")
        self.assertEqual(read(out + "/west.txt"), "West,1,1,2026-12-12 10:00:00,42\r\n")
        self.assertEqual(self.collector.stop(), 0)
        self.assertTrue(any(n.startswith("reading_") and n.endswith("_West.eml")
                            for n in os.listdir(self.collector.path("archive"))))

    @unittest.skipUnless(os.access("/usr/sbin/smtp-source", os.X_OK), "Postfix's smtp-source is not installed")
    def test_fifty_parallel_sessions_from_smtp_source(self):
        out = self.folder("out")
        self.collector.write_sites([{"Name": "West", "Mode": "Email", "Destination": out + "/west.txt",
                                     "Device": "", "Port": 0}])
        self.collector.start()
        record = "West,1,1,2026-12-12 10:00:00,42\r\n"
        # smtp-source sends each line of the file with CR LF, so the file's lines end in LF alone.
        message = os.path.join(self.tmp, "message.txt")
        with open(message, "w", newline="") as f:
            f.write("Subject: reading\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                    "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                    "filename=\"r.dat\"\nContent-Transfer-Encoding: base64\n\n%s\n--b--\n"
                    % base64.b64encode(record.encode()).decode())
        sent = subprocess.run(["/usr/sbin/smtp-source", "-d", "-s", "50", "-m", "100", "-F", message,
                               "-f", "West@example.com", "-t", "collector@example.com",
                               "127.0.0.1:%d" % self.collector.smtp_port], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        wait_until(lambda: read(out + "/west.txt").count("\r\n") == 100, what="all 100 attachments delivered")
        self.assertEqual(read(out + "/west.txt"), record * 100)
        self.assertEqual(self.collector.stop(), 0)
        stored = [n for n in os.listdir(self.collector.path("archive")) if n.endswith("_West.eml")]
        self.assertEqual(len(stored), 100)


if __name__ == "__main__":
    unittest.main()
