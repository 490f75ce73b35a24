#!/usr/bin/python3
"""End-to-end tests: the built collector, copied into a scratch folder as a user would install it,
collecting from real FTP servers (the simulated buffer qxbuffer and pyftpdlib).

Environment: QXCOLLECTOR and QXBUFFER name the built programs. Only one collector may run on a
machine at a time, so the tests run one after another.
"""
import csv
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QXCOLLECTOR = os.environ["QXCOLLECTOR"]
QXBUFFER = os.environ["QXBUFFER"]
FTP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "collection", "ftp_server.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has pyftpdlib
KEY = "00112233445566778899AABBCCDDEEFF"
INSTANCE_ADDRESS = "\0Quorlex_QXCollector_Mutex"
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
NEEDS_ROOT = "needs root, to act as another user"

# Run as nobody: holds the instance name until its standard input closes.
SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind("\0Quorlex_QXCollector_Mutex")
s.listen()
print("listening", flush=True)
sys.stdin.read()
"""

# Run as nobody: asks the running collector for its window and tells whether it was closed unheard.
STRANGER = r"""
import socket
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect("\0Quorlex_QXCollector_Mutex")
try:
    s.sendall(b"_QXCollector_Show_")
    s.shutdown(socket.SHUT_WR)
except OSError:
    pass
try:
    closed = s.recv(1) == b""
except ConnectionResetError:
    closed = True
print("closed" if closed else "answered")
"""

SITE_COLUMNS = ["Name", "Key", "Destination", "Mode", "Device", "Port", "User", "Password", "Day Flags A",
                "Start A", "End A", "Interval A", "Interval B", "Local Port", "Local Address", "Local Subnet",
                "Last Collection"]


def wait_until(condition, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    """The text as it is on disk: line ends are not translated."""
    try:
        with open(path, newline="") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return ""


def closed_by_peer(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Buffer:
    """qxbuffer serving a folder on a free loopback port."""

    def __init__(self, folder, *options):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.process = subprocess.Popen(
            [QXBUFFER, "--dir", folder, "--listen", "127.0.0.1:0", "--user", "logger", "--password", "pw"]
            + list(options), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def files(self):
        return sorted(n for n in os.listdir(self.folder) if not n.startswith("."))

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.process.stdout.close()


class PyFtpd:
    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.process = subprocess.Popen(
            [PYTHON, FTP_SERVER, "--root", folder, "--user", "logger", "--password", "pw"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.process.stdout.readline().split()[-1])

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.process.stdin.close()
        self.process.stdout.close()


class Collector:
    """A copy of the program in its own folder, with its sites and options beside it."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.program = os.path.join(folder, "qxcollector")
        shutil.copy2(QXCOLLECTOR, self.program)
        self.process = None
        self.output = os.path.join(folder, "stdout.txt")
        # Appending to output files that are still there; the default delivers only into absent ones.
        self.write_options("[General]\nDoubleLock=0\n")
        # The e-mail listener on a free port: port 25 needs root.
        self.smtp_port = closed_port()
        self.write_options("[Email]\nPort=%d\n" % self.smtp_port)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def write_sites(self, sites):
        lines = [",".join('"%s"' % c for c in SITE_COLUMNS)]
        for site in sites:
            row = {"Key": "", "Mode": "FTP", "User": "logger", "Password": "pw", "Day Flags A": 127,
                   "Start A": 0, "End A": 86400, "Interval A": 2, "Interval B": 2, "Local Port": 0,
                   "Local Address": "", "Local Subnet": "", "Last Collection": ""}
            row.update(site)
            lines.append(",".join(str(row[c]) if isinstance(row[c], int) else '"%s"' % row[c]
                                  for c in SITE_COLUMNS))
        with open(self.path("sites.csv"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def write_options(self, text):
        with open(self.path("qxcollector.ini"), "a") as f:
            f.write(text)

    def start(self, *args):
        with open(self.output, "a") as out:
            self.process = subprocess.Popen([self.program] + list(args), stdout=out, stderr=subprocess.PIPE,
                                            text=True)
        # Running once the first status line is out.
        wait_until(lambda: "Threads:" in read(self.output) or self.process.poll() is not None,
                   what="the first status line")
        self.assertRunning()

    def assertRunning(self):
        if self.process.poll() is not None:
            raise AssertionError("the collector ended: %s" % self.process.stderr.read())

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        code = self.process.wait(60)
        self.stderr = self.process.stderr.read()
        self.process.stderr.close()
        return code

    def log_lines(self):
        today = datetime.date.today().strftime("%Y-%m-%d")
        return read(self.path("archive", today + ".log")).splitlines()


class CollectorFixture(unittest.TestCase):
    """A collector in a scratch folder and the peers a test starts; everything is stopped and removed
    afterwards. It holds no tests, so other modules may import it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qxe2e-")
        self.peers = []
        self.collector = Collector(os.path.join(self.tmp, "app"))

    def tearDown(self):
        if self.collector.process and self.collector.process.poll() is None:
            self.collector.process.kill()
            self.collector.process.wait()
        if self.collector.process:
            self.collector.process.stderr.close()
        for peer in self.peers:
            peer.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def buffer(self, name, *options):
        peer = Buffer(os.path.join(self.tmp, name), *options)
        self.peers.append(peer)
        return peer

    def pyftpd(self, name):
        peer = PyFtpd(os.path.join(self.tmp, name))
        self.peers.append(peer)
        return peer



class CollectorTest(CollectorFixture):
    def test_due_sites_are_collected_and_delivered(self):
        out = self.folder("out")
        plain = self.buffer("plain-buffer", "--make", "2", "--site", "North")
        ciphered = self.buffer("ciphered-buffer", "--make", "2", "--site", "South", "--key", KEY, "--compress")
        ftpd = self.pyftpd("pyftpd")
        with open(os.path.join(ftpd.folder, "reading.dat"), "wb") as f:
            f.write(b"East,1,1,2026-12-12 10:00:00,42\r\n")
        self.collector.write_sites([
            {"Name": "North", "Destination": out + "/north.txt", "Device": "127.0.0.1", "Port": plain.port},
            {"Name": "South", "Destination": out + "/south.txt", "Device": "127.0.0.1", "Port": ciphered.port,
             "Key": KEY},
            {"Name": "East", "Destination": out + "/east.txt", "Device": "127.0.0.1", "Port": ftpd.port},
        ])
        self.collector.start()

        wait_until(lambda: not plain.files() and not ciphered.files() and not os.listdir(ftpd.folder),
                   what="the buffers to be emptied")
        wait_until(lambda: read(out + "/north.txt").count("\r\n") == 20 and
                   read(out + "/south.txt").count("\r\n") == 20 and read(out + "/east.txt"),
                   what="every file delivered")
        self.assertTrue(all(line.startswith("North,") for line in read(out + "/north.txt").splitlines()))
        self.assertTrue(all(line.startswith("South,") for line in read(out + "/south.txt").splitlines()))
        self.assertEqual(read(out + "/east.txt"), "East,1,1,2026-12-12 10:00:00,42\r\n")
        self.assertEqual(self.collector.stop(), 0)

        log = self.collector.log_lines()
        self.assertEqual(len([l for l in log if ',"F",' in l and '"File:' in l]), 5, log)
        self.assertEqual(len([l for l in log if ',"Q",' in l and '"*E*"' not in l]), 5, log)
        # The queue files went to the archive.
        archived = [n for n in os.listdir(self.collector.path("archive")) if n.endswith(".data")]
        self.assertEqual(len(archived), 5)
        self.assertEqual(os.listdir(self.collector.path("queue")), [])
        # The shutdown saved the sites with their collection times.
        with open(self.collector.path("sites.csv"), newline="") as f:
            saved = {row["Name"]: row for row in csv.DictReader(f)}
        self.assertEqual(sorted(saved), ["East", "North", "South"])
        for row in saved.values():
            self.assertTrue(row["Last Collection"], row)

    def test_a_failed_collection_defers_the_site(self):
        out = self.folder("out")
        self.collector.write_sites([{"Name": "West", "Destination": out + "/west.txt", "Device": "127.0.0.1",
                                     "Port": closed_port()}])
        self.collector.write_options("[Collection]\nDeferTime=5\n")
        self.collector.start()
        wait_until(lambda: [l for l in self.collector.log_lines() if ',"F",' in l], what="the failure line")
        # Many ticks pass; a deferred site is not tried again.
        time.sleep(4)
        failures = [l for l in self.collector.log_lines() if ',"F",' in l]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn('"*E*"', failures[0])
        self.assertEqual(self.collector.stop(), 0)

    def test_counters_persist_and_a_reused_number_never_overwrites_a_file(self):
        out = self.folder("out")
        plain = self.buffer("buffer", "--make", "1", "--site", "North")
        # An abnormal end left a queue file under a number the saved counter hands out again.
        os.makedirs(self.collector.path("queue"))
        with open(self.collector.path("queue", "North=_000000000002.data"), "w") as f:
            f.write("left over\r\n")
        self.collector.write_options("[Internal]\nQueueID_dec=1\n")
        self.collector.write_sites([{"Name": "North", "Destination": out + "/north.txt", "Device": "127.0.0.1",
                                     "Port": plain.port}])
        self.collector.start()
        wait_until(lambda: read(out + "/north.txt").count("\r\n") == 11, what="both files delivered")
        self.assertIn("left over\r\n", read(out + "/north.txt"))
        self.assertEqual(self.collector.stop(), 0)
        first = self.saved_queue_id()
        self.assertGreaterEqual(first, 2)

        # The next start continues from the saved number.
        with open(os.path.join(plain.folder, "D99999999.dat"), "w", newline="") as f:
            f.write("North,9,1,2026-12-12 11:00:00,1\r\n")
        self.collector.start()
        wait_until(lambda: read(out + "/north.txt").count("\r\n") == 12, what="the third file")
        self.assertEqual(self.collector.stop(), 0)
        self.assertGreater(self.saved_queue_id(), first)
        self.assertEqual(os.listdir(self.collector.path("queue")), [])

    def saved_queue_id(self):
        saved = re.search(r"QueueID_dec=\$([0-9A-F]{16})\n", read(self.collector.path("qxcollector.ini")))
        self.assertIsNotNone(saved)
        return int(saved.group(1), 16)

    def test_a_second_start_hands_over_to_the_running_one(self):
        self.collector.write_sites([])
        self.collector.start()
        second = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stdout, "")
        wait_until(lambda: "main window" in read(self.collector.output), what="the running one to react")
        self.assertEqual(self.collector.stop(signal.SIGINT), 0)

    def test_silent_connections_do_not_hold_the_running_one(self):
        self.collector.write_sites([])
        self.collector.start()
        stop = threading.Event()

        def keep_five_silent_connections():
            held = []
            while not stop.is_set():
                for s in [s for s in held if closed_by_peer(s)]:
                    s.close()
                    held.remove(s)
                while len(held) < 5:
                    s = socket.socket(socket.AF_UNIX)
                    s.settimeout(10)
                    try:
                        s.connect(INSTANCE_ADDRESS)
                    except OSError:  # the collector has ended
                        s.close()
                        break
                    s.settimeout(None)  # else recv waits for the timeout despite MSG_DONTWAIT
                    held.append(s)
                time.sleep(0.05)
            for s in held:
                s.close()

        silent = threading.Thread(target=keep_five_silent_connections)
        silent.start()
        try:
            second = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr)
            wait_until(lambda: "main window" in read(self.collector.output), what="the running one to react")
            # The signal goes through the same loop, while the silent connections keep coming.
            self.assertEqual(self.collector.stop(), 0)
        finally:
            stop.set()
            silent.join()

    @unittest.skipUnless(os.geteuid() == 0, NEEDS_ROOT)
    def test_a_show_message_from_another_user_is_ignored(self):
        self.collector.write_sites([])
        self.collector.start()
        stranger = subprocess.run(AS_NOBODY + [PYTHON, "-c", STRANGER], capture_output=True, text=True,
                                  timeout=60, cwd="/")
        self.assertEqual(stranger.stdout, "closed\n", stranger.stderr)
        second = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: "main window" in read(self.collector.output), what="the running one to react")
        self.assertEqual(read(self.collector.output).count("main window"), 1)
        self.assertEqual(self.collector.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, NEEDS_ROOT)
    def test_the_instance_name_held_by_another_user_fails_the_start(self):
        self.collector.write_sites([])
        squatter = subprocess.Popen(AS_NOBODY + [PYTHON, "-c", SQUATTER], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, cwd="/")
        try:
            self.assertEqual(squatter.stdout.readline(), "listening\n")
            result = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
        finally:
            squatter.stdin.close()
            squatter.wait(30)
            squatter.stdout.close()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("The instance name Quorlex_QXCollector_Mutex is held by a process of user 65534",
                      result.stderr)

    def test_the_instance_name_held_without_an_answer_fails_the_start(self):
        self.collector.write_sites([])
        squatter = socket.socket(socket.AF_UNIX)
        try:
            squatter.bind(INSTANCE_ADDRESS)  # and no listen
            result = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
        finally:
            squatter.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn("The instance name Quorlex_QXCollector_Mutex is held by a process that does not answer",
                      result.stderr)

    def test_sigterm_during_a_collection_ends_it_and_keeps_the_buffer_file(self):
        out = self.folder("out")
        slow = self.buffer("slow", "--make-size", "4M", "--site", "North", "--slow", "200000")
        self.collector.write_sites([{"Name": "North", "Destination": out + "/north.txt", "Device": "127.0.0.1",
                                     "Port": slow.port}])
        self.collector.start()
        wait_until(lambda: any(os.path.getsize(self.collector.path("queue", n)) > 0
                               for n in os.listdir(self.collector.path("queue"))) if os.path.isdir(
            self.collector.path("queue")) else False, what="a retrieval under way")
        self.assertEqual(self.collector.stop(), 0)
        self.assertEqual(os.listdir(self.collector.path("queue")), [])
        self.assertEqual(len(slow.files()), 1)
        self.assertFalse(os.path.exists(out + "/north.txt"))
        self.assertIn('"North"', read(self.collector.path("sites.csv")))

    def test_an_unreadable_site_file_stops_the_start_and_is_kept(self):
        os.makedirs(self.collector.path("sites.csv"))
        result = subprocess.run([self.collector.program], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("could not start", result.stderr)
        self.assertTrue(os.path.isdir(self.collector.path("sites.csv")))

    def test_a_queue_directory_that_cannot_be_made_is_reported(self):
        blocker = os.path.join(self.tmp, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("a file where the queue folder should be")
        self.collector.write_sites([])
        self.collector.write_options("[General]\nQueuePath=%s/queue\n" % blocker)
        self.collector.start()
        self.assertEqual(self.collector.stop(), 0)
        self.assertIn("The queue directory %s/queue/ cannot be used" % blocker, self.collector.stderr)

    def test_install_and_uninstall_write_and_remove_the_unit(self):
        units = self.folder("units")
        env = dict(os.environ, QXCOLLECTOR_UNIT_DIR=units)
        run = lambda *args: subprocess.run([self.collector.program] + list(args), capture_output=True,
                                           text=True, timeout=60, env=env)
        installed = run("-install")
        self.assertEqual((installed.returncode, installed.stdout), (0, "Service installed successfully\n"))
        unit = read(os.path.join(units, "QXCollector_Service.service"))
        self.assertIn("Description=QXCollector Service", unit)
        self.assertIn("ExecStart=" + self.collector.program, unit)
        self.assertNotIn("User=", unit)

        removed = run("/UNINSTALL", "-silent")
        self.assertEqual((removed.returncode, removed.stdout), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(units, "QXCollector_Service.service")))
        again = run("-uninstall")
        self.assertEqual(again.returncode, 1)
        self.assertTrue(again.stdout.startswith('Service "QXCollector_Service" failed to uninstall with error: '),
                        again.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
