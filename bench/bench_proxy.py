#!/usr/bin/python3
"""Proxy relay over loopback: a local client (proxy_peer) sends 1 GiB to a buffer while the buffer
sends it 1 GiB, through the built collector relaying a plain link and an enciphered link, through
socat (default settings) relaying the same plain link, and directly as the ceiling. The buffer side
is always qxbuffer's link responder (--proxy, with --key for the enciphered row), so every row moves
the same bytes between the same endpoints. Rows alternate their order over the rounds; medians.

Printed: throughput of each row, the ratios plain/socat (goal >= 0.90) and enciphered/socat (goal
>= 0.75), the collector's CPU seconds per GiB relayed, and the median 64-byte round trip through the
relay against socat (goal: at most 1.2 times socat's) with an echoing buffer.

Everything runs in a private network namespace when the script may make one (root with unshare), so
that the collector's one-per-machine check does not meet anyone else's.

Usage: bench_proxy.py [--bin DIR] [--size BYTES] [--rounds N] [--trips N]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

from bench_support import REPO, INSTANCE_NAME, SITE_COLUMNS, BenchError, wait_until, free_port, size_value, isolate

KEY = "00112233445566778899AABBCCDDEEFF"


def listening(port):
    with open("/proc/net/tcp") as f:
        next(f)
        return any(int(fields[1].split(":")[1], 16) == port and fields[3] == "0A"
                   for fields in (line.split() for line in f))


class Buffer:
    """qxbuffer's link responder; its link lines are kept."""

    def __init__(self, program, folder, *options):
        os.makedirs(folder)
        self.process = subprocess.Popen([program, "--dir", folder, "--proxy", "127.0.0.1:0"] + list(options),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening "):
            raise BenchError("qxbuffer did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1])
        self.links = []
        self.reader = threading.Thread(target=lambda: self.links.extend(
            l.strip() for l in self.process.stdout if l.startswith("link ")), daemon=True)
        self.reader.start()

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.reader.join(30)
        self.process.stdout.close()


class Collector:
    """The built collector with one proxy site per (name, buffer port, key)."""

    def __init__(self, program, folder, sites):
        os.makedirs(folder)
        self.folder = folder
        self.ports = {}
        shutil.copy2(program, os.path.join(folder, "qxcollector"))
        lines = [",".join('"%s"' % c for c in SITE_COLUMNS)]
        for name, buffer_port, key in sites:
            self.ports[name] = free_port()
            lines.append('"%s","%s","","Proxy","127.0.0.1",%d,"","",127,0,86400,60,60,%d,"0.0.0.0","0.0.0.0",""'
                         % (name, key, buffer_port, self.ports[name]))
        with open(os.path.join(folder, "sites.csv"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        with open(os.path.join(folder, "qxcollector.ini"), "w") as f:
            f.write("[General]\nQueuePath=%s/queue/\nArchivePath=%s/archive/\n[Email]\nPort=%d\n"
                    % (folder, folder, free_port()))
        self.process = subprocess.Popen([os.path.join(folder, "qxcollector")], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.wait_listening()

    def wait_listening(self):
        wait_until(lambda: all(listening(p) for p in self.ports.values()) or self.process.poll() is not None,
                   60, "the collector to listen")
        if self.process.poll() is not None:
            raise BenchError("the collector ended: %s" % self.process.stderr.read().decode(errors="replace"))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(60)
        self.process.stderr.close()


class Socat:
    def __init__(self, target_port):
        self.port = free_port()
        self.process = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.port,
                                         "TCP:127.0.0.1:%d" % target_port], stderr=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port), 30, "socat to listen")

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def peer(args, *words):
    result = subprocess.run([args.peer] + [str(w) for w in words], capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        raise BenchError("proxy_peer %s failed: %s" % (" ".join(map(str, words)), result.stderr.strip()))
    return result.stdout.split()


def stream(args, port, buffer):
    """Seconds for the size each way; the buffer's link line must confirm every byte."""
    links = len(buffer.links)
    words = peer(args, "stream", port, args.size)
    sent, received, seconds = int(words[1]), int(words[3]), float(words[5])
    if (sent, received) != (args.size, args.size):
        raise BenchError("port %d moved %d and %d bytes of %d" % (port, sent, received, args.size))
    wait_until(lambda: len(buffer.links) > links, 60, "the buffer's link line")
    line = buffer.links[-1]
    if ", sent %d, received %d," % (args.size, args.size) not in line.replace(":", ",", 1):
        raise BenchError("the buffer saw another transfer: " + line)
    return seconds


def run(args, tmp):
    qxbuffer = os.path.join(args.bin, "qxbuffer")
    send = ["--proxy-send", "stream:%d" % args.size, "--proxy-take", "sink"]
    # A plain buffer must speak first for the collector to settle that the link has no header, so
    # every echoing buffer greets with one byte and then echoes.
    echo = ["--proxy-send", "stream:1", "--proxy-take", "echo", "--proxy-linger"]
    buffers = {"plain": Buffer(qxbuffer, os.path.join(tmp, "plain"), *send),
               "ciphered": Buffer(qxbuffer, os.path.join(tmp, "ciphered"), "--key", KEY, *send),
               "plain echo": Buffer(qxbuffer, os.path.join(tmp, "plain-echo"), *echo),
               "ciphered echo": Buffer(qxbuffer, os.path.join(tmp, "ciphered-echo"), "--key", KEY, *echo)}
    socats = []
    collector = None
    try:
        collector = Collector(args.collector, os.path.join(tmp, "app"), [
            ("Plain", buffers["plain"].port, ""), ("Ciphered", buffers["ciphered"].port, KEY),
            ("PlainEcho", buffers["plain echo"].port, ""), ("CipheredEcho", buffers["ciphered echo"].port, KEY)])
        socats = [Socat(buffers["plain"].port), Socat(buffers["plain echo"].port)]
        rows = [("direct", buffers["plain"].port, buffers["plain"]),
                ("socat", socats[0].port, buffers["plain"]),
                ("collector, plain", collector.ports["Plain"], buffers["plain"]),
                ("collector, enciphered", collector.ports["Ciphered"], buffers["ciphered"])]
        seconds = {name: [] for name, _, _ in rows}
        cpu = {name: [] for name, _, _ in rows}
        for round_number in range(args.rounds):
            for name, port, buffer in rows if round_number % 2 == 0 else reversed(rows):
                collector.wait_listening()
                before = collector.cpu_seconds()
                seconds[name].append(stream(args, port, buffer))
                cpu[name].append(collector.cpu_seconds() - before)

        trip_rows = [("direct", buffers["plain echo"].port), ("socat", socats[1].port),
                     ("collector, plain", collector.ports["PlainEcho"]),
                     ("collector, enciphered", collector.ports["CipheredEcho"])]
        trips = {name: [] for name, _ in trip_rows}
        for round_number in range(args.rounds):
            for name, port in trip_rows if round_number % 2 == 0 else reversed(trip_rows):
                collector.wait_listening()
                trips[name].append(float(peer(args, "rtt", port, args.trips, 1)[2]))
    finally:
        for s in socats:
            s.stop()
        if collector:
            collector.stop()
        for b in buffers.values():
            b.stop()

    mb = args.size / 1e6
    rate = {name: mb / statistics.median(values) for name, values in seconds.items()}
    print("%d bytes each way at once over loopback, median of %d:" % (args.size, args.rounds))
    for name in rate:
        print("  %-22s %8.1f MB/s each way  (%.2f s)" % (name, rate[name], statistics.median(seconds[name])))
    for name, goal in (("collector, plain", 0.9), ("collector, enciphered", 0.75)):
        ratio = rate[name] / rate["socat"]
        print("  ratio %s/socat: %.2f  (goal >= %.2f: %s)" % (name.split(", ")[1], ratio, goal,
                                                             "met" if ratio >= goal else "NOT MET"))
    if rate["collector, plain"] >= 0.95 * rate["direct"]:
        # Then the ratios say only that the relay kept up with the endpoints.
        print("  the plain relay is as fast as the direct connection: the endpoints set the pace")
    relayed_gib = 2 * args.size / float(1 << 30)
    for name in ("collector, plain", "collector, enciphered"):
        print("  %s: %.2f CPU s per GiB relayed (both directions counted)"
              % (name, statistics.median(cpu[name]) / relayed_gib))
    print("  collector idle while the others ran: %.2f CPU s in all"
          % sum(sum(cpu[name]) for name in ("direct", "socat")))

    print("\n64-byte round trips, median of %d trips, median of %d runs:" % (args.trips, args.rounds))
    median_trip = {name: statistics.median(values) for name, values in trips.items()}
    for name, micros in median_trip.items():
        print("  %-22s %8.1f us" % (name, micros))
    ratio = median_trip["collector, plain"] / median_trip["socat"]
    print("  ratio collector/socat: %.2f  (goal <= 1.20: %s)" % (ratio, "met" if ratio <= 1.2 else "NOT MET"))
    print("  ratio collector enciphered/socat: %.2f" % (median_trip["collector, enciphered"] / median_trip["socat"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build-bench", "bin"),
                        help="folder holding qxcollector, qxbuffer and proxy_peer (default: build-bench/bin)")
    parser.add_argument("--size", type=size_value, default=1 << 30, help="bytes each way (default 1G)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--trips", type=int, default=2000, help="round trips per run (default 2000)")
    parser.add_argument("--tmp", default=None, help="folder for the collector's files (default: the system's)")
    args = parser.parse_args()
    args.collector = os.path.join(args.bin, "qxcollector")
    args.peer = os.path.join(args.bin, "proxy_peer")
    if not shutil.which("socat"):
        print("no ratio: the peer, socat, is not installed")
        return 0
    for program in (args.collector, args.peer, os.path.join(args.bin, "qxbuffer")):
        if not os.access(program, os.X_OK):
            print("not found: %s" % program, file=sys.stderr)
            return 1
    isolated = isolate(__file__, sys.argv[1:])
    if isolated is not None:
        return isolated
    with open("/proc/net/unix") as f:
        if any(line.rstrip().endswith(INSTANCE_NAME) for line in f):
            print("another collector runs here; stop it first", file=sys.stderr)
            return 1
    tmp = tempfile.mkdtemp(prefix="qxbench-proxy-", dir=args.tmp)
    try:
        run(args, tmp)
    except BenchError as e:
        print("bench_proxy: %s" % e, file=sys.stderr)
        return 1
    finally:
        if not os.environ.get("QX_BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
