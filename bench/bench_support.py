"""What the benchmark scripts that run the built collector share: its site file's columns, waiting,
free ports, sizes, and a network namespace of its own (only one collector may run per machine)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTANCE_NAME = "@Quorlex_QXCollector_Mutex"
SITE_COLUMNS = ["Name", "Key", "Destination", "Mode", "Device", "Port", "User", "Password", "Day Flags A",
                "Start A", "End A", "Interval A", "Interval B", "Local Port", "Local Address", "Local Subnet",
                "Last Collection"]
POLL_SECONDS = 0.01


class BenchError(Exception):
    pass


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(POLL_SECONDS)
    raise BenchError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def size_value(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1].upper() in units else int(text)


def isolate(script, argv):
    """Runs script again in a network namespace of its own with loopback up; None when that cannot be
    done here."""
    if os.environ.get("QX_BENCH_NETNS") or os.geteuid() != 0 or not shutil.which("unshare") \
            or not shutil.which("ip"):
        return None
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return None
    env = dict(os.environ, QX_BENCH_NETNS="1")
    command = ["unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
               os.path.abspath(script)] + argv
    child = subprocess.Popen(command, env=env)
    # The run inside cleans up after itself when told to stop.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _: child.send_signal(received))
    return child.wait()
