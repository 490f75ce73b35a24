#!/usr/bin/python3
"""100 FTP sites due at once, each served by its own simulated buffer (qxbuffer) on loopback: the
wall time of the built collector from its start until every site's output file is complete, against
curl fetching the same 100 files from the same servers, 40 at a time, in the same run.

curl fetches first (it leaves the files on the buffers); then the collector collects them (listing,
retrieving, deleting on the buffer, syncing the queue file) and delivers them (appending to each
site's output file and archiving the queue file). Its time includes the process start-up and the
timer's first tick about one second after the start; the time from its first status line (the first
tick) and the span from the first F log line to the last Q log line as this script saw them are
printed too.

Everything runs in a private network namespace when the script may make one (root with unshare), so
that the collector's one-per-machine check and the loopback ports do not meet anyone else's.

Usage: bench_collect_sites.py [--bin DIR] [--collector PATH] [--buffer PATH] [--runs N]
                              [--records R,...] [--sites N] [--parallel N]
"""
import argparse
import csv
import datetime
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import REPO, INSTANCE_NAME, SITE_COLUMNS, POLL_SECONDS, BenchError, wait_until, isolate

USER, PASSWORD = "logger", "pw"


def read_text(path):
    try:
        with open(path, newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def instance_taken():
    """Whether a collector runs in this network namespace (its abstract socket is bound)."""
    with open("/proc/net/unix") as f:
        return any(line.rstrip().endswith(INSTANCE_NAME) for line in f)


class Buffer:
    """qxbuffer with one freshly made data file, serving its folder on a free loopback port."""

    def __init__(self, program, folder, site, records):
        self.folder = folder
        self.process = subprocess.Popen(
            [program, "--dir", folder, "--make", "1", "--records", str(records), "--site", site,
             "--listen", "127.0.0.1:0", "--user", USER, "--password", PASSWORD],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = None

    def wait_listening(self):
        line = self.process.stdout.readline()
        if not line.startswith("listening "):
            raise BenchError("qxbuffer did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1])
        names = self.files()
        if len(names) != 1:
            raise BenchError("qxbuffer made %s" % names)
        self.name = names[0]
        self.size = os.path.getsize(os.path.join(self.folder, self.name))

    def files(self):
        return sorted(n for n in os.listdir(self.folder) if not n.startswith("."))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class LogWatch:
    """Follows the collector's daily log as it grows: when this script first saw an F line and when
    it saw the last of the expected Q lines, and the lines themselves."""

    def __init__(self, archive):
        self.archive = archive
        self.offsets = {}
        self.pending = ""
        self.rows = []
        self.first_f_seen = None
        self.all_f_seen = None
        self.all_q_seen = None

    def poll(self, now, expected):
        try:
            names = sorted(n for n in os.listdir(self.archive) if n.endswith(".log"))
        except FileNotFoundError:
            return
        for name in names:
            path = os.path.join(self.archive, name)
            with open(path, newline="") as f:
                f.seek(self.offsets.get(name, 0))
                text = f.read()
                self.offsets[name] = f.tell()
            text = self.pending + text
            complete, _, self.pending = text.rpartition("\r\n") if "\r\n" in text else ("", "", text)
            for row in csv.reader(complete.split("\r\n")):
                if row and row[0] != "Date":
                    self.rows.append(row)
        if self.first_f_seen is None and any(self.origin(r) == "F" for r in self.rows):
            self.first_f_seen = now
        if self.all_f_seen is None and len(self.good("F")) >= expected:
            self.all_f_seen = now
        if self.all_q_seen is None and len(self.good("Q")) >= expected:
            self.all_q_seen = now

    @staticmethod
    def origin(row):
        return row[3] if len(row) > 3 else ""

    def good(self, origin):
        return [r for r in self.rows if self.origin(r) == origin and r[2] != "*E*"]

    def errors(self):
        return [r for r in self.rows if len(r) > 2 and r[2] == "*E*"]

    def logged_span(self):
        """First F line to last Q line by the log's own times (whole seconds)."""
        f_times = [r[0] for r in self.rows if self.origin(r) == "F"]
        q_times = [r[0] for r in self.rows if self.origin(r) == "Q"]
        if not f_times or not q_times:
            return None
        parse = lambda text: datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
        return (parse(max(q_times)) - parse(min(f_times))).total_seconds()


def write_sites(path, sites):
    lines = [",".join('"%s"' % c for c in SITE_COLUMNS)]
    for site in sites:
        # Once a day from midnight, never collected: due at the first tick, and not again today, so
        # no empty buffer is polled again while the others are still being collected.
        row = {"Key": "", "Mode": "FTP", "Device": "127.0.0.1", "User": USER, "Password": PASSWORD,
               "Day Flags A": 127, "Start A": 0, "End A": 86400, "Interval A": -1, "Interval B": 0,
               "Local Port": 0, "Local Address": "", "Local Subnet": "", "Last Collection": ""}
        row.update(site)
        lines.append(",".join(str(row[c]) if isinstance(row[c], int) else '"%s"' % row[c] for c in SITE_COLUMNS))
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def fetch_with_curl(buffers, names, folder, parallel):
    config = os.path.join(folder, "curl.conf")
    with open(config, "w") as f:
        for buffer, name in zip(buffers, names):
            f.write('url = "ftp://127.0.0.1:%d/%s"\noutput = "%s"\n' % (buffer.port, buffer.name,
                                                                      os.path.join(folder, name)))
    command = ["curl", "--parallel", "--parallel-max", str(parallel), "--disable-epsv", "--silent",
               "--show-error", "--user", "%s:%s" % (USER, PASSWORD), "--config", config]
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise BenchError("curl failed (%d): %s" % (result.returncode, result.stderr.strip()))
    for buffer, name in zip(buffers, names):
        if os.path.getsize(os.path.join(folder, name)) != buffer.size:
            raise BenchError("curl fetched %s incompletely" % name)
    return seconds


class Collector:
    def __init__(self, program, folder):
        os.makedirs(folder)
        self.folder = folder
        self.program = os.path.join(folder, "qxcollector")
        shutil.copy2(program, self.program)
        self.stdout = os.path.join(folder, "stdout.txt")
        self.process = None
        # Appending to output files; queue and archive beside the program by default.
        with open(os.path.join(folder, "qxcollector.ini"), "w") as f:
            f.write("[General]\nDoubleLock=0\n")

    def start(self):
        with open(self.stdout, "w") as out:
            self.process = subprocess.Popen([self.program], stdout=out, stderr=subprocess.PIPE, text=True)

    def check_running(self):
        if self.process.poll() is not None:
            raise BenchError("the collector ended with code %d: %s"
                             % (self.process.returncode, self.process.stderr.read().strip()))

    def stop(self):
        if self.process is None:
            return None
        code = self.process.poll()
        if code is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                code = None
        self.process.stderr.close()
        return code


def run_once(args, records, tmp):
    names = ["Site%03d" % i for i in range(args.sites)]
    buffers = []
    collector = None
    try:
        for name in names:
            buffers.append(Buffer(args.buffer, os.path.join(tmp, "buffers", name), name, records))
        for buffer in buffers:
            buffer.wait_listening()
        curl_dir = os.path.join(tmp, "curl")
        os.makedirs(curl_dir)
        curl_seconds = fetch_with_curl(buffers, names, curl_dir, args.parallel)

        out = os.path.join(tmp, "out")
        os.makedirs(out)
        collector = Collector(args.collector, os.path.join(tmp, "app"))
        write_sites(os.path.join(collector.folder, "sites.csv"),
                    [{"Name": n, "Destination": os.path.join(out, n + ".txt"), "Port": b.port}
                     for n, b in zip(names, buffers)])
        if instance_taken():
            if args.isolated:
                raise BenchError("a collector already runs in this namespace")
            print("  (another collector runs on this machine; waiting up to %d s for it to end)" % args.wait_other)
            wait_until(lambda: not instance_taken(), args.wait_other, "the other collector to end")

        expected = {n: b.size for n, b in zip(names, buffers)}
        logs = LogWatch(os.path.join(collector.folder, "archive"))
        first_status = None
        most_threads = 0
        start = time.monotonic()
        collector.start()
        deadline = start + args.timeout
        while True:
            now = time.monotonic()
            if now > deadline:
                raise BenchError("%d of %d outputs complete after %d s" % (args.sites - len(expected), args.sites,
                                                                           args.timeout))
            collector.check_running()
            status = read_text(collector.stdout)
            if first_status is None and "Threads:" in status:
                first_status = now - start
            for line in status.splitlines():
                if line.startswith("Threads:"):
                    most_threads = max(most_threads, int(line.split("/")[1].split()[0]))
            logs.poll(now - start, args.sites)
            for name in list(expected):
                try:
                    if os.path.getsize(os.path.join(out, name + ".txt")) == expected[name]:
                        del expected[name]
                except FileNotFoundError:
                    pass
            if not expected:
                collector_seconds = now - start
                break
            time.sleep(POLL_SECONDS)
        # The last Q line follows the last append; give it a moment to appear.
        wait_until(lambda: logs.poll(time.monotonic() - start, args.sites) or logs.all_q_seen is not None, 10,
                   "the last Q log line")

        code = collector.stop()
        if code != 0:
            raise BenchError("the collector exited with code %s" % code)
        for name in names:
            with open(os.path.join(out, name + ".txt"), "rb") as a, open(os.path.join(curl_dir, name), "rb") as b:
                if a.read() != b.read():
                    raise BenchError("the collector's output for %s differs from curl's copy" % name)
        left = [b.folder for b in buffers if b.files()]
        if left:
            raise BenchError("files left on %d buffers" % len(left))
        if len(logs.good("F")) != args.sites or logs.errors():
            raise BenchError("log: %d good F lines, errors %s" % (len(logs.good("F")), logs.errors()[:3]))
        return {
            "curl": curl_seconds,
            "collector": collector_seconds,
            "first_tick": first_status,
            "first_f": logs.first_f_seen,
            "all_f": logs.all_f_seen,
            "all_q": logs.all_q_seen,
            "collection": logs.all_f_seen - first_status,
            "f_to_q_logged": logs.logged_span(),
            "threads": most_threads,
            "bytes": sum(b.size for b in buffers),
        }
    finally:
        if collector is not None:
            collector.stop()
        for buffer in buffers:
            buffer.stop()


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return "%.3f s (min %.3f, max %.3f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build-bench", "bin"),
                        help="folder holding qxcollector and qxbuffer (default: build-bench/bin)")
    parser.add_argument("--collector", help="the collector program (default: BIN/qxcollector)")
    parser.add_argument("--buffer", help="the simulated buffer program (default: BIN/qxbuffer)")
    parser.add_argument("--sites", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3, help="runs per file size (default 3)")
    parser.add_argument("--records", default="1560,24",
                        help="records per data file, one size per entry (default 1560,24: about 64 KB and 1 KB)")
    parser.add_argument("--parallel", type=int, default=40, help="curl's transfers at a time (default 40)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds one collection run may take")
    parser.add_argument("--wait-other", type=int, default=300,
                        help="seconds to wait for another collector on this machine (shared namespace only)")
    parser.add_argument("--shared-net", action="store_true", help="do not make a network namespace")
    args = parser.parse_args()
    if shutil.which("curl") is None:
        print("no ratio: the peer, curl, is not installed")
        return 0
    args.collector = args.collector or os.path.join(args.bin, "qxcollector")
    args.buffer = args.buffer or os.path.join(args.bin, "qxbuffer")
    for program in (args.collector, args.buffer):
        if not os.access(program, os.X_OK):
            print("not found: %s" % program, file=sys.stderr)
            return 2
    if not shutil.which("curl"):
        print("curl is needed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2
    if not args.shared_net:
        code = isolate(__file__, sys.argv[1:])
        if code is not None:
            return code
    args.isolated = bool(os.environ.get("QX_BENCH_NETNS"))
    # A stop from outside still ends the collector and the buffers.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: sys.exit(1))

    print("%d FTP sites due at once, one qxbuffer each on loopback (%s); curl: %d transfers at a time"
          % (args.sites, "private network namespace" if args.isolated else "shared network namespace",
             args.parallel))
    print("collector time = process start until every output file is complete; it includes the start-up")
    print("and the first timer tick about 1 s after the start\n")
    failed = False
    for records in [int(r) for r in args.records.split(",")]:
        results = []
        for run in range(args.runs):
            tmp = tempfile.mkdtemp(prefix="qxbench-collect-")
            try:
                r = run_once(args, records, tmp)
            except BenchError as error:
                print("  run %d: FAILED: %s" % (run + 1, error))
                failed = True
                continue
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            results.append(r)
            print("  %d records/file, run %d: curl %.3f s; collector from its start: first tick %.3f s, "
                  "first F %.3f s, last F %.3f s, last Q %.3f s, all outputs complete %.3f s "
                  "(logged F to Q span %s s, at most %d collectors at once)"
                  % (records, run + 1, r["curl"], r["first_tick"], r["first_f"], r["all_f"], r["all_q"],
                     r["collector"], "%g" % r["f_to_q_logged"] if r["f_to_q_logged"] is not None else "n/a",
                     r["threads"]))
        if not results:
            continue
        size = results[0]["bytes"] / args.sites
        median = lambda key: statistics.median(r[key] for r in results)
        print("\n%d sites x %.0f bytes (%d records), medians of %d runs (min, max):"
              % (args.sites, size, records, len(results)))
        print("  collector, start to all outputs complete:   %s" % spread([r["collector"] for r in results]))
        print("  collector, first tick to last F line:       %s" % spread([r["collection"] for r in results]))
        print("  collector, last F line to last Q line:      %s"
              % spread([r["all_q"] - r["all_f"] for r in results]))
        print("  curl, %d at a time:                         %s" % (args.parallel, spread([r["curl"] for r in results])))
        print("  ratio collector/curl: %.2f start to all delivered; %.2f collection only (first tick to last F)\n"
              % (median("collector") / median("curl"), median("collection") / median("curl")))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
