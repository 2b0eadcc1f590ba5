"""A flood is read in reads far larger than the line buffer, into memory the
supervisor holds only while the flood lasts: once it has passed, the
supervisor is as small as one that never saw a flood."""

import os
import sys
import unittest

from support import DEADLINE, ProcwardTestCase, PROCWARD, become_subreaper, read_file, status_of, wait_for

LBUF_TEXT = 4095
# 64 KiB of lines, the last one longer than the rest across the blocks,
# made by the child: the command line is the supervisor's memory too.
BLOCK = (b"x" * 99 + b"\n") * 655 + b"y" * 36
BLOCKS = 256
WRITER = """
import os
block = (b"x" * 99 + b"\\n") * 655 + b"y" * 36
for _ in range(%d):
    view = memoryview(block)
    while view:
        view = view[os.write(1, view):]
os.execvp("sleep", ["sleep", "1000"])
""" % BLOCKS
# What two supervisors may differ by in private memory: a page of stack
# comes and goes.
SLACK_KB = 8


def setUpModule():
    become_subreaper()


def sanitized():
    """A sanitizer's run time has memory of its own that grows."""
    with open(PROCWARD, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__ubsan_handle" in binary or b"__tsan_init" in binary


def reads_made(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscr"])


def rss_anon_kb(pid):
    return int(status_of(pid)["RssAnon"].split()[0])


class FloodBuffer(ProcwardTestCase):
    def test_a_flood_takes_few_reads_and_its_buffer_is_given_back(self):
        calm = self.start_supervisor("-o", self.path("calm.out"), "sleep", "1000", pidfile=self.path("calm.pid"))
        out = self.path("flood.out")
        flooded = self.start_supervisor("-o", out, sys.executable, "-c", WRITER, pidfile=self.path("flood.pid"))
        total = len(BLOCK) * BLOCKS
        # The last line stays unfinished while the child sleeps.
        relayed = (BLOCK * BLOCKS)[:-36]
        wait_for(lambda: os.path.exists(out) and os.path.getsize(out) >= len(relayed), timeout=DEADLINE * 2,
                 what="the flood to arrive")
        self.assertEqual(read_file(out), relayed)

        # Reads of the line buffer's room alone would take one per 4095 bytes.
        reads = reads_made(flooded)
        self.assertLess(reads, total // LBUF_TEXT // 4, "%d reads for %d bytes" % (reads, total))

        if sanitized():
            self.skipTest("the sanitizer run time's own memory grows: memory is compared in a plain build")
        wait_for(lambda: rss_anon_kb(flooded) - rss_anon_kb(calm) <= SLACK_KB,
                 what="the flood's memory to be given back (RssAnon %d kB, %d kB without a flood)"
                 % (rss_anon_kb(flooded), rss_anon_kb(calm)))

if __name__ == "__main__":
    unittest.main()
