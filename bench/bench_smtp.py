#!/usr/bin/python3
"""E-mail reception: Postfix's smtp-source sends, over 50 parallel sessions, messages that each carry
a 1 MB data file as a base64 attachment, first to the built collector (which stores every message in
its archive, extracts the attachment into its queue and fsyncs both before its 250) and then, in the
same run, to Postfix's smtp-sink (which keeps nothing). Printed: messages per second of each and the
ratio; goal: the collector at least 0.5 times smtp-sink.

Then 50 sessions each send one message with a large attachment (default 256 MB) to a fresh collector,
and its peak resident memory (VmHWM) is printed; goal: at most 32 MB, since nothing is held whole.
The e-mail site has no destination, so the queued files are not copied a third time during the run.

Everything runs in a private network namespace when the script may make one (root with unshare), so
that the collector's one-per-machine check does not meet anyone else's.

Usage: bench_smtp.py [--bin DIR] [--sessions N] [--messages N] [--size BYTES] [--memory-size BYTES]
"""
import argparse
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from bench_support import REPO, INSTANCE_NAME, SITE_COLUMNS, BenchError, wait_until, free_port, size_value, isolate

SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            return s.recv(64).startswith(b"220")
    except OSError:
        return False


def write_message(path, size):
    """A message as a remote buffer sends it: multipart, the data file as a base64 octet part. Lines
    end in LF alone: smtp-source sends each line of its file with CR LF."""
    boundary = "=_bench_boundary"
    chunk = os.urandom(57 * 1024)  # 57 bytes make one 76-character base64 line
    with open(path, "wb") as f:
        f.write(("From: West@bench.invalid\nTo: collector@bench.invalid\nSubject: D00000001.dat\n"
                 "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"%s\"\n\n"
                 "--%s\nContent-Type: text/plain\n\nData file attached.\n"
                 "--%s\nContent-Type: application/octet-stream\n"
                 "Content-Disposition: attachment; filename=\"D00000001.dat\"\n"
                 "Content-Transfer-Encoding: base64\n\n" % (boundary, boundary, boundary)).encode())
        left = size
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            encoded = base64.b64encode(piece)
            f.write(b"\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76)) + b"\n")
            left -= len(piece)
        f.write(("--%s--\n" % boundary).encode())


class Collector:
    def __init__(self, program, folder, port):
        os.makedirs(folder)
        self.folder = folder
        self.port = port
        shutil.copy2(program, os.path.join(folder, "qxcollector"))
        header = ",".join('"%s"' % c for c in SITE_COLUMNS)
        row = '"West","","","Email","",0,"","",127,0,86400,60,60,0,"","",""'
        with open(os.path.join(folder, "sites.csv"), "w", newline="") as f:
            f.write(header + "\r\n" + row + "\r\n")
        with open(os.path.join(folder, "qxcollector.ini"), "w") as f:
            f.write("[General]\nQueuePath=%s/queue/\nArchivePath=%s/archive/\n[Email]\nPort=%d\n"
                    % (folder, folder, port))
        self.process = subprocess.Popen([os.path.join(folder, "qxcollector")], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        wait_until(lambda: greets(port) or self.process.poll() is not None, 60, "the collector to listen")
        if self.process.poll() is not None:
            raise BenchError("the collector ended: %s" % self.process.stderr.read().decode(errors="replace"))

    def stored_messages(self):
        return len([n for n in os.listdir(os.path.join(self.folder, "archive")) if n.endswith(".eml")])

    def extracted_attachments(self):
        """E log lines naming an extracted file, error lines excepted."""
        count = 0
        archive = os.path.join(self.folder, "archive")
        for name in os.listdir(archive):
            if name.endswith(".log"):
                with open(os.path.join(archive, name), newline="") as f:
                    count += sum(1 for line in f if ',"E",' in line and '"File:' in line and '"*E*"' not in line)
        return count

    def peak_resident_kb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(300)
        self.process.stderr.close()


def send(port, message, sessions, messages):
    """smtp-source's wall time for messages over sessions connections, each kept open between its
    messages."""
    command = [SMTP_SOURCE, "-d", "-s", str(sessions), "-m", str(messages), "-F", message,
               "-f", "West@bench.invalid", "-t", "collector@bench.invalid", "127.0.0.1:%d" % port]
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=3600)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise BenchError("smtp-source failed (%d): %s" % (result.returncode, result.stderr.strip()))
    return seconds


def run(args, tmp):
    message = os.path.join(tmp, "message.eml")
    write_message(message, args.size)

    collector = Collector(args.collector, os.path.join(tmp, "app"), free_port())
    try:
        ours = send(collector.port, message, args.sessions, args.messages)
        stored = collector.stored_messages()
    finally:
        collector.stop()
    extracted = collector.extracted_attachments()
    if stored != args.messages or extracted != args.messages:
        raise BenchError("the collector stored %d and extracted %d of %d messages" % (stored, extracted, args.messages))

    sink_port = free_port()
    # As root it must be told whom to run as.
    as_user = ["-u", "nobody"] if os.geteuid() == 0 else []
    sink = subprocess.Popen([SMTP_SINK] + as_user + ["127.0.0.1:%d" % sink_port, str(args.sessions * 2)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: greets(sink_port), 30, "smtp-sink to listen")
        theirs = send(sink_port, message, args.sessions, args.messages)
    finally:
        sink.terminate()
        sink.wait(30)
        sink.stderr.close()

    print("%d messages with a %d-byte attachment over %d sessions:" % (args.messages, args.size, args.sessions))
    print("  collector (stores, extracts, fsyncs): %7.1f messages/s  (%.2f s)" % (args.messages / ours, ours))
    print("  smtp-sink (keeps nothing):            %7.1f messages/s  (%.2f s)" % (args.messages / theirs, theirs))
    ratio = (args.messages / ours) / (args.messages / theirs)
    print("  ratio collector/smtp-sink: %.2f  (goal >= 0.50: %s)\n" % (ratio, "met" if ratio >= 0.5 else "NOT MET"))

    big = os.path.join(tmp, "big.eml")
    write_message(big, args.memory_size)
    os.remove(message)
    collector = Collector(args.collector, os.path.join(tmp, "app-memory"), free_port())
    try:
        idle = collector.peak_resident_kb()
        send(collector.port, big, args.sessions, args.sessions)
        peak = collector.peak_resident_kb()
        stored = collector.stored_messages()
    finally:
        collector.stop()
    extracted = collector.extracted_attachments()
    if stored != args.sessions or extracted != args.sessions:
        raise BenchError("the collector stored %d and extracted %d of %d large messages"
                         % (stored, extracted, args.sessions))
    print("%d sessions, each one message with a %d-byte attachment:" % (args.sessions, args.memory_size))
    print("  collector peak resident memory: %.1f MB (%.1f MB before the messages)  (goal <= 32 MB: %s)"
          % (peak / 1024.0, idle / 1024.0, "met" if peak <= 32 * 1024 else "NOT MET"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build-bench", "bin"),
                        help="folder holding qxcollector (default: build-bench/bin)")
    parser.add_argument("--sessions", type=int, default=50)
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--size", type=size_value, default=1 << 20, help="attachment size (default 1M)")
    parser.add_argument("--memory-size", type=size_value, default=256 << 20,
                        help="attachment size of the memory run (default 256M)")
    parser.add_argument("--tmp", default=None, help="folder for the collectors' files (default: the system's)")
    args = parser.parse_args()
    args.collector = os.path.join(args.bin, "qxcollector")
    for program in (SMTP_SOURCE, SMTP_SINK):
        if not os.access(program, os.X_OK):
            print("no ratio: the peer, %s (Debian's postfix), is not installed" % program)
            return 0
    if not os.access(args.collector, os.X_OK):
        print("not found: %s" % args.collector, file=sys.stderr)
        return 1
    isolated = isolate(__file__, sys.argv[1:])
    if isolated is not None:
        return isolated
    with open("/proc/net/unix") as f:
        if any(line.rstrip().endswith(INSTANCE_NAME) for line in f):
            print("another collector runs here; stop it first", file=sys.stderr)
            return 1
    tmp = tempfile.mkdtemp(prefix="qxbench-smtp-", dir=args.tmp)
    try:
        run(args, tmp)
    except BenchError as e:
        print("bench_smtp: %s" % e, file=sys.stderr)
        return 1
    finally:
        if not os.environ.get("QX_BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
