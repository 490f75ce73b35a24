#!/usr/bin/python3
"""End-to-end: the collector killed outright in the middle of a retrieval, then started again.

Environment as for test_collector.
"""
import os
import signal
import unittest

from test_collector import CollectorFixture, read, wait_until


class CrashTest(CollectorFixture):
    def test_a_kill_during_a_retrieval_leaves_no_cut_copy_in_the_output(self):
        out = self.folder("out")
        slow = self.buffer("slow", "--make-size", "1M", "--site", "North", "--slow", "150000")
        [name] = slow.files()
        with open(os.path.join(slow.folder, name), "rb") as f:
            original = f.read()
        self.collector.write_sites([{"Name": "North", "Destination": out + "/north.txt", "Device": "127.0.0.1",
                                     "Port": slow.port}])
        queue = self.collector.path("queue")
        self.collector.start()
        wait_until(lambda: os.path.isdir(queue) and any(os.path.getsize(os.path.join(queue, n)) > 0
                                                        for n in os.listdir(queue)),
                   what="a retrieval under way")
        self.collector.stop(signal.SIGKILL)
        leftovers = os.listdir(queue)
        self.assertEqual(len(leftovers), 1, leftovers)
        self.assertTrue(leftovers[0].startswith("."), "the partial file is hidden from delivery")
        self.assertEqual(slow.files(), [name])

        self.collector.start()
        wait_until(lambda: not slow.files() and len(read(out + "/north.txt")) >= len(original), timeout=120,
                   what="the file collected again and delivered")
        wait_until(lambda: not os.listdir(queue), what="the queue emptied")
        self.assertEqual(self.collector.stop(), 0)
        with open(out + "/north.txt", "rb") as f:
            self.assertTrue(f.read() == original, "the output holds the file exactly once")
        removed = [l for l in self.collector.log_lines() if "Removed unfinished queue file" in l]
        self.assertEqual(len(removed), 1, removed)
        self.assertIn(leftovers[0], removed[0])


if __name__ == "__main__":
    unittest.main()
