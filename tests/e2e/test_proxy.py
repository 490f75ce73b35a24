#!/usr/bin/python3
"""End-to-end: proxy sites of the built collector, relaying real local clients (Python sockets, nc,
socat) to qxbuffer's link responder, with its fault switches.

Environment as for test_collector.
"""
import csv
import hashlib
import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

from test_collector import CollectorFixture, KEY, QXBUFFER, closed_port, wait_until

OTHER_KEY = "FFEEDDCCBBAA99887766554433221100"
LINK_LINE = re.compile(r"link (\d+): sent (\d+), received (\d+), sha256 ([0-9A-Fa-f]+) ([0-9A-Fa-f]+), (.*)")
RECEIVE_ONLY = "Buffer link is receive-only: client data not sent"
GENEROUS = 120.0


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ProxyBuffer:
    """qxbuffer answering the collector's link on a free loopback port; its link lines are collected."""

    def __init__(self, folder, *options):
        os.makedirs(folder, exist_ok=True)
        self.process = subprocess.Popen([QXBUFFER, "--dir", folder, "--proxy", "127.0.0.1:0"] + list(options),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])
        self.links = []
        self.reader = threading.Thread(target=self.read_links, daemon=True)
        self.reader.start()

    def read_links(self):
        for line in self.process.stdout:
            match = LINK_LINE.match(line.strip())
            if match:
                self.links.append({"sent": int(match.group(2)), "received": int(match.group(3)),
                                   "sent_sha": match.group(4).lower(), "received_sha": match.group(5).lower(),
                                   "status": match.group(6)})

    def wait_links(self, count):
        return wait_until(lambda: len(self.links) >= count and self.links, GENEROUS, "%d link lines" % count)

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.reader.join(30)
        self.process.stdout.close()


def tcp_table():
    """(local port, remote port, state) of every IPv4 TCP socket on the machine."""
    rows = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            rows.append((int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16), fields[3]))
    return rows


def listening(port):
    return any(local == port and state == "0A" for local, _, state in tcp_table())


def connected_to(port):
    return any(remote == port and state == "01" for _, remote, state in tcp_table())


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=GENEROUS, source_address=(source, 0))


def read_to_end(s):
    """Everything until the peer's end of stream; a reset ends it too."""
    chunks = []
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def read_exactly(s, count):
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def take(port):
    """What comes to a client that sends nothing and waits for the end."""
    with connect(port) as s:
        return read_to_end(s)


def exchange(port, data, source="127.0.0.1"):
    """Sends data and half-closes while reading what comes back to its end, as a client that waits
    for the other side to finish."""
    with connect(port, source) as s:
        def send():
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        sender = threading.Thread(target=send)
        sender.start()
        received = read_to_end(s)
        sender.join(GENEROUS)
    return received


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class ProxyFixture(CollectorFixture):
    def proxy_buffer(self, name, *options):
        peer = ProxyBuffer(os.path.join(self.tmp, name), *options)
        self.peers.append(peer)
        return peer

    def proxy_site(self, name, buffer_port, key=KEY, **fields):
        site = {"Name": name, "Mode": "Proxy", "Destination": "", "Device": "127.0.0.1", "Port": buffer_port,
                "Key": key, "User": "", "Password": "", "Local Port": closed_port(),
                "Local Address": "0.0.0.0", "Local Subnet": "0.0.0.0"}
        site.update(fields)
        return site

    def start_with(self, sites):
        self.collector.write_sites(sites)
        self.collector.start()
        for site in sites:
            wait_until(lambda: listening(site["Local Port"]), GENEROUS, "%s to listen" % site["Name"])
        self.fd_baseline = self.open_fds()

    def open_fds(self):
        """Sockets, pipes and the like: the daily log's file comes and goes with the log lines."""
        folder = "/proc/%d/fd" % self.collector.process.pid
        links = []
        for name in os.listdir(folder):
            try:
                links.append(os.readlink(os.path.join(folder, name)))
            except FileNotFoundError:
                pass
        return len([link for link in links if not link.startswith("/")])

    def statuses(self, name=None):
        """(site, error mark, buffer, size, message) of every proxy line of today's log."""
        rows = csv.reader(self.collector.log_lines())
        return [(r[1], r[2], r[4], int(r[5] or 0), r[6]) for r in rows
                if len(r) >= 7 and r[3] == "P" and (name is None or r[1] == name)]

    def messages(self, name):
        return [row[4] for row in self.statuses(name)]

    def wait_message(self, name, message, count=1):
        wait_until(lambda: self.messages(name).count(message) >= count, GENEROUS,
                   "%s: %r x%d in %s" % (name, message, count, self.messages(name)))

    def assert_settled(self, site):
        """Listening again, and every descriptor of the relay closed."""
        wait_until(lambda: listening(site["Local Port"]), GENEROUS, "%s to listen again" % site["Name"])
        # One the start had open for a moment may have gone since; a leak only ever adds.
        wait_until(lambda: self.open_fds() <= self.fd_baseline, GENEROUS,
                   "the descriptor count back at %d (now %d)" % (self.fd_baseline, self.open_fds()))
        self.fd_baseline = self.open_fds()


class ProxyRelayTest(ProxyFixture):
    def test_clients_relay_both_ways_over_enciphered_and_plain_links(self):
        ciphered = self.proxy_buffer("ciphered", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        # A header that says the data goes plain: the buffer speaks first, as a link needs.
        plain = self.proxy_buffer("plain", "--key", KEY, "--proxy-plain", "--proxy-send", "none",
                                  "--proxy-take", "echo")
        sites = [self.proxy_site("Ciphered", ciphered.port), self.proxy_site("Plain", plain.port)]
        self.start_with(sites)
        data_file = os.path.join(self.tmp, "data.bin")

        def python_client(port, data):
            return exchange(port, data)

        def nc_client(port, data):
            with open(data_file, "wb") as f:
                f.write(data)
            with open(data_file, "rb") as f:
                return subprocess.run(["nc", "-N", "127.0.0.1", str(port)], stdin=f, capture_output=True,
                                      timeout=GENEROUS).stdout

        def socat_client(port, data):
            with open(data_file, "wb") as f:
                f.write(data)
            with open(data_file, "rb") as f:
                return subprocess.run(["socat", "-t", str(GENEROUS), "-", "TCP:127.0.0.1:%d" % port], stdin=f,
                                      capture_output=True, timeout=GENEROUS).stdout

        for site, buffer in zip(sites, (ciphered, plain)):
            for number, client in enumerate((python_client, nc_client, socat_client), 1):
                with self.subTest(site=site["Name"], client=client.__name__):
                    data = os.urandom(300000 + number)
                    self.assertEqual(client(site["Local Port"], data), data)
                    link = buffer.wait_links(number)[number - 1]
                    self.assertEqual((link["received"], link["received_sha"]), (len(data), sha256(data)))
                    self.wait_message(site["Name"], "Local port closed", number)
            self.assert_settled(site)

        self.assertEqual(self.collector.stop(), 0)
        rows = self.statuses("Ciphered")
        self.assertEqual([r[4] for r in rows[:3]], ["Local port connected", "Link established",
                                                      "Remote port connected"])
        self.assertTrue(all(r[1] == "" and r[2] == "127.0.0.1:%d" % ciphered.port for r in rows), rows)
        closed = [r for r in rows if r[4] == "Local port closed"]
        self.assertEqual([r[3] for r in closed], [300001, 300002, 300003])

    def test_a_gibibyte_each_way_arrives_intact(self):
        size = 1 << 30
        buffer = self.proxy_buffer("ciphered", "--key", KEY, "--proxy-send", "stream:1G", "--proxy-take", "sink")
        site = self.proxy_site("Stream", buffer.port)
        self.start_with([site])
        block = os.urandom(4 << 20)
        sent_hash, received_hash = hashlib.sha256(), hashlib.sha256()
        received = 0
        with connect(site["Local Port"]) as s:
            def send():
                # Each block shifted, so that a repeated or skipped block changes the hash.
                for number in range(size // len(block)):
                    shift = number * 4099 % len(block)
                    piece = block[shift:] + block[:shift]
                    sent_hash.update(piece)
                    s.sendall(piece)
                s.shutdown(socket.SHUT_WR)
            sender = threading.Thread(target=send)
            sender.start()
            into = bytearray(4 << 20)
            view = memoryview(into)
            while True:
                count = s.recv_into(into)
                if count == 0:
                    break
                received_hash.update(view[:count])
                received += count
            sender.join(GENEROUS)
        [link] = buffer.wait_links(1)
        self.assertEqual((link["sent"], received, link["sent_sha"]), (size, size, received_hash.hexdigest()))
        self.assertEqual((link["received"], link["received_sha"]), (size, sent_hash.hexdigest()))
        self.assertEqual(link["status"], "ok")
        self.assert_settled(site)
        self.assertEqual(self.collector.stop(), 0)

    def test_a_client_outside_the_mask_is_closed_and_the_next_one_served(self):
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        site = self.proxy_site("Masked", buffer.port, **{"Local Address": "127.0.0.2",
                                                         "Local Subnet": "255.255.255.255"})
        self.start_with([site])
        self.assertEqual(exchange(site["Local Port"], b"stranger", source="127.0.0.3"), b"")
        self.assert_settled(site)
        self.assertEqual(self.messages("Masked"), [])
        self.assertEqual(exchange(site["Local Port"], b"neighbour", source="127.0.0.2"), b"neighbour")
        [link] = buffer.wait_links(1)
        self.assertEqual(link["received_sha"], sha256(b"neighbour"))
        self.assertEqual(self.collector.stop(), 0)

    def test_a_probe_makes_no_link(self):
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        site = self.proxy_site("Probed", buffer.port)
        self.start_with([site])
        for number in range(5):
            # Probed while the relay thread waits, as a port scan finds it.
            time.sleep(0.5)
            probe = socket.socket()
            probe.connect(("127.0.0.1", site["Local Port"]))
            probe.close()
            self.wait_message("Probed", "Local port closed", number + 1)
            self.assert_settled(site)
        self.assertNotIn("Link established", self.messages("Probed"))
        self.assertEqual(exchange(site["Local Port"], b"after the probes"), b"after the probes")
        [link] = buffer.wait_links(1)
        self.assertEqual(link["received_sha"], sha256(b"after the probes"))
        self.assertEqual(self.collector.stop(), 0)
        self.assertEqual(len(buffer.links), 1, buffer.links)

    def test_a_second_client_waits_or_is_refused_and_is_never_mixed_in(self):
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        site = self.proxy_site("Single", buffer.port)
        self.start_with([site])
        first = connect(site["Local Port"])
        first.sendall(b"first one ")
        self.assertEqual(read_exactly(first, 10), b"first one ")
        second = socket.socket()
        second.settimeout(GENEROUS)
        try:
            second.connect(("127.0.0.1", site["Local Port"]))
            second.sendall(b"second")
            waiting = True
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
            waiting = False
        first.sendall(b"first two")
        first.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_end(first), b"first two")
        first.close()
        if waiting:
            try:
                second.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.assertIn(read_to_end(second), (b"", b"second"))
        second.close()
        self.assertEqual(buffer.wait_links(1)[0]["received_sha"], sha256(b"first one first two"))
        self.assert_settled(site)
        self.assertEqual(self.collector.stop(), 0)

    def test_two_hundred_relays_closed_first_by_each_side_in_turn(self):
        # The buffer echoes and closes once it has sent 16 bytes: a client sending 16 bytes and
        # waiting sees the buffer end first; one sending 8 and half-closing ends first itself.
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo",
                                   "--proxy-close-after", "16")
        site = self.proxy_site("Busy", buffer.port)
        self.start_with([site])
        tags = []
        for number in range(200):
            # The port refuses between relays: the client takes the listening socket's place.
            wait_until(lambda: listening(site["Local Port"]), GENEROUS, "the port to listen again")
            with self.subTest(relay=number):
                if number % 2 == 0:
                    tag = b"c%06d\n" % number
                    received = exchange(site["Local Port"], tag)
                else:
                    tag = b"buffer %08d\n" % number
                    with connect(site["Local Port"]) as s:
                        s.sendall(tag)
                        received = read_to_end(s)
                tags.append(tag)
                self.assertEqual(received, tag)
        links = buffer.wait_links(200)
        self.assertEqual([link["received_sha"] for link in links], [sha256(tag) for tag in tags])
        self.wait_message("Busy", "Local port closed", 200)
        self.assert_settled(site)
        self.assertEqual(self.collector.stop(), 0)
        messages = self.messages("Busy")
        self.assertEqual(messages.count("Local port connected"), 200)
        self.assertEqual(messages.count("Remote port terminated"), 100)
        self.assertEqual(len(buffer.links), 200)

    def test_the_port_in_use_at_start_is_reported_and_taken_once_free(self):
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        site = self.proxy_site("Taken", buffer.port)
        squatter = socket.socket()
        squatter.bind(("0.0.0.0", site["Local Port"]))
        squatter.listen()
        try:
            self.collector.write_sites([site])
            self.collector.start()
            self.wait_message("Taken", "Socket error 98")
            self.assertEqual(self.statuses("Taken")[0][1], "*E*")
            # Held over a retry or two (one each 5 seconds).
            time.sleep(7)
        finally:
            squatter.close()
        wait_until(lambda: listening(site["Local Port"]), GENEROUS, "the collector to take the port")
        self.assertEqual(exchange(site["Local Port"], b"at last"), b"at last")
        self.assertEqual(self.collector.stop(), 0)
        messages = self.messages("Taken")
        # Said once, not at every retry, and its end said too.
        self.assertEqual(messages.count("Socket error 98"), 1, messages)
        self.assertLess(messages.index("Socket error 98"), messages.index("Local port listening"))

    def test_bad_local_settings_are_configuration_errors(self):
        buffer = self.proxy_buffer("echo", "--key", KEY, "--proxy-send", "none", "--proxy-take", "echo")
        cases = [("Hostname", {"Local Address": "localhost"}), ("ShortAddress", {"Local Address": "127.0.1"}),
                 ("WordMask", {"Local Subnet": "everyone"}), ("BigOctet", {"Local Subnet": "255.255.256.0"}),
                 ("NoPort", {"Local Port": 0})]
        sites = [self.proxy_site(name, buffer.port, **fields) for name, fields in cases]
        good = self.proxy_site("Good", buffer.port)
        self.collector.write_sites(sites + [good])
        self.collector.start()
        wait_until(lambda: listening(good["Local Port"]), GENEROUS, "the good site to listen")
        for site in sites:
            with self.subTest(site=site["Name"]):
                wait_until(lambda: self.statuses(site["Name"]), GENEROUS, "a status of " + site["Name"])
                [(_, error, _, _, message)] = self.statuses(site["Name"])
                self.assertEqual(error, "*E*")
                self.assertTrue(message.startswith("Config error: "), message)
                self.assertFalse(site["Local Port"] and listening(site["Local Port"]))
        self.assertEqual(self.collector.stop(), 0)


class ProxyFaultTest(ProxyFixture):
    """Buffers that misbehave, one site each under one collector: after each the client is closed
    or served as the case says, and the site listens again with no descriptor left over."""

    def test_links_that_cannot_be_made_close_the_client(self):
        wrong_proof = self.proxy_buffer("wrong-proof", "--key", KEY, "--proxy-wrong-key", "--proxy-take", "echo")
        keyed_otherwise = self.proxy_buffer("other-key", "--key", OTHER_KEY, "--proxy-take", "echo")
        cases = [("Refused", {"Port": closed_port()}, "Socket error 111"),
                 ("Unresolvable", {"Device": "no-such-host.invalid"}, "Host not found: no-such-host.invalid"),
                 ("WrongProof", {"Port": wrong_proof.port}, "Bad secret"),
                 ("OtherKey", {"Port": keyed_otherwise.port}, "Bad secret")]
        sites = [self.proxy_site(name, closed_port(), **fields) for name, fields, _ in cases]
        self.start_with(sites)
        for site, (name, _, message) in zip(sites, cases):
            with self.subTest(site=name):
                self.assertEqual(exchange(site["Local Port"], b"for nobody"), b"")
                wait_until(lambda: any(r[1] == "*E*" for r in self.statuses(name)), GENEROUS, "an error")
                errors = [r[4] for r in self.statuses(name) if r[1] == "*E*"]
                self.assertEqual(errors, [message])
                self.assert_settled(site)
        # The buffers never took the client's bytes.
        for buffer in (wrong_proof, keyed_otherwise):
            self.assertTrue(all(link["received"] == 0 for link in buffer.wait_links(1)), buffer.links)
        self.assertEqual(self.collector.stop(), 0)

    def test_odd_buffers_still_deliver_what_they_send(self):
        bytewise = self.proxy_buffer("bytewise", "--key", KEY, "--proxy-bytewise", "--proxy-take", "echo")
        short = self.proxy_buffer("short", "--proxy-send", "stream:20", "--proxy-take", "echo", "--proxy-linger")
        closing = self.proxy_buffer("closing", "--key", KEY, "--proxy-send", "stream:8M", "--proxy-close-after", "3M")
        no_proof = self.proxy_buffer("no-proof", "--key", KEY, "--proxy-no-proof", "--proxy-send", "stream:1M")
        sites = [self.proxy_site("Bytewise", bytewise.port), self.proxy_site("Short", short.port, key=""),
                 self.proxy_site("Closing", closing.port), self.proxy_site("NoProof", no_proof.port)]
        self.start_with(sites)

        with self.subTest(case="header a byte at a time, client data sent before the link is up"):
            data = os.urandom(65536)
            self.assertEqual(exchange(sites[0]["Local Port"], data), data)
            self.assertEqual(bytewise.wait_links(1)[0]["received_sha"], sha256(data))
            self.assert_settled(sites[0])

        with self.subTest(case="plain data shorter than a header, then waiting for the client"):
            with connect(sites[1]["Local Port"]) as s:
                first = read_exactly(s, 20)
                self.assertNotIn("Handshake timed out", self.messages("Short"))
                s.sendall(b"ping")
                s.shutdown(socket.SHUT_WR)
                rest = read_to_end(s)
            [link] = short.wait_links(1)
            # The echo counts among what the buffer sent.
            self.assertEqual((sha256(first + rest), rest), (link["sent_sha"], b"ping"))
            self.assert_settled(sites[1])

        with self.subTest(case="the buffer closing in the middle of its stream"):
            received = take(sites[2]["Local Port"])
            [link] = closing.wait_links(1)
            self.assertLess(link["sent"], 8 << 20)
            self.assertEqual((len(received), sha256(received)), (link["sent"], link["sent_sha"]))
            self.wait_message("Closing", "Remote port terminated")
            self.assert_settled(sites[2])

        with self.subTest(case="a header without the proof flag: receive-only"):
            received = exchange(sites[3]["Local Port"], b"not to be sent" * 1000)
            [link] = no_proof.wait_links(1)
            self.assertEqual((len(received), sha256(received)), (1 << 20, link["sent_sha"]))
            self.assertEqual(link["received"], 0)
            self.assertIn(("*E*", RECEIVE_ONLY), [(r[1], r[4]) for r in self.statuses("NoProof")])
            self.assert_settled(sites[3])
        self.assertEqual(self.collector.stop(), 0)

    def test_a_resetting_buffer_ends_the_relay_and_the_next_client_is_served(self):
        resetting = self.proxy_buffer("reset", "--key", KEY, "--proxy-send", "stream:8M", "--proxy-reset-after", "1M")
        site = self.proxy_site("Reset", resetting.port)
        self.start_with([site])
        for number in (1, 2):
            with self.subTest(relay=number):
                wait_until(lambda: listening(site["Local Port"]), GENEROUS, "the port to listen")
                self.assertLess(len(take(site["Local Port"])), 8 << 20)
                self.assertEqual(len(resetting.wait_links(number)), number)
                self.wait_message("Reset", "Local port closed", number)
                self.assert_settled(site)
        self.assertEqual(self.collector.stop(), 0)

    def test_a_buffer_that_stops_reading_costs_no_processor_and_the_client_may_leave(self):
        deaf = self.proxy_buffer("deaf", "--key", KEY, "--proxy-stop-reading", "--proxy-linger")
        echo = self.proxy_buffer("echo", "--key", KEY, "--proxy-take", "echo")
        sites = [self.proxy_site("Deaf", deaf.port), self.proxy_site("Echo", echo.port)]
        self.start_with(sites)
        s = connect(sites[0]["Local Port"])
        block = bytes(1 << 20)
        s.settimeout(5)
        try:
            while True:
                s.sendall(block)
        except socket.timeout:
            pass
        # A relay waiting for room uses no processor time worth the name.
        before = cpu_ticks(self.collector.process.pid)
        time.sleep(3)
        spent = (cpu_ticks(self.collector.process.pid) - before) / os.sysconf("SC_CLK_TCK")
        self.assertLess(spent, 1.0)
        # The other site goes on working meanwhile.
        self.assertEqual(exchange(sites[1]["Local Port"], b"still here"), b"still here")
        # Reset: a FIN would wait behind the client's unsent bytes for a window that never opens.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.wait_message("Deaf", "Local port closed")
        self.assert_settled(sites[0])
        self.assertEqual(self.collector.stop(), 0)

    def test_a_silent_buffer_times_out_and_does_not_hold_the_stop(self):
        silent = self.proxy_buffer("silent", "--key", KEY, "--proxy-silent")
        site = self.proxy_site("Silent", silent.port)
        self.start_with([site])
        with connect(site["Local Port"]) as s:
            self.wait_message("Silent", "Handshake timed out")
            self.assertEqual(read_to_end(s), b"")
        self.assertIn("*E*", [r[1] for r in self.statuses("Silent") if r[4] == "Handshake timed out"])
        self.assert_settled(site)

        with connect(site["Local Port"]) as s:
            wait_until(lambda: connected_to(silent.port), GENEROUS, "the link to the silent buffer")
            self.assertEqual(self.collector.stop(), 0)
            self.assertEqual(read_to_end(s), b"")
        # The port can be bound again at once.
        again = socket.socket()
        again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        again.bind(("0.0.0.0", site["Local Port"]))
        again.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
