"""A flood is read in reads far larger than the line buffer, into memory the
supervisor holds only while the flood lasts: once it has passed, the
supervisor is as small as one that never saw a flood."""

import os
import sys
import unittest

from support import (DEADLINE, PROCWARD, STAMP_LEN, ProcwardTestCase, become_subreaper, read_file, status_of,
                     unstamped, wait_for)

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
# The supervisor compared with has relayed a line too: the stack a relay
# takes stays resident, flood or not, and is not what is measured.
CALM = ("sh", "-c", "echo calm; exec sleep 1000")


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
        total = len(BLOCK) * BLOCKS
        # The last line stays unfinished while the child sleeps.
        relayed = (BLOCK * BLOCKS)[:-36]
        lines = relayed.count(b"\n")
        for name, options, size, plain in (("plain", (), len(relayed), lambda data: data),
                                           ("stamped", ("--log-timestamps",), len(relayed) + STAMP_LEN * lines,
                                            unstamped)):
            with self.subTest(name):
                calm_out = self.path(name + ".calm.out")
                calm = self.start_supervisor(*options, "-o", calm_out, *CALM, pidfile=self.path(name + ".calm.pid"))
                wait_for(lambda: plain(read_file(calm_out) or b"") == b"calm\n", what="the calm supervisor's line")
                out = self.path(name + ".out")
                flooded = self.start_supervisor(*options, "-o", out, sys.executable, "-c", WRITER,
                                                pidfile=self.path(name + ".pid"))
                wait_for(lambda: os.path.exists(out) and os.path.getsize(out) >= size, timeout=DEADLINE * 2,
                         what="the flood to arrive")
                self.assertEqual(plain(read_file(out)), relayed)

                # Reads of the line buffer's room alone would take one per
                # 4095 bytes.
                reads = reads_made(flooded)
                self.assertLess(reads, total // LBUF_TEXT // 4, "%d reads for %d bytes" % (reads, total))

                if sanitized():
                    self.skipTest("the sanitizer run time's own memory grows: memory is compared in a plain build")
                wait_for(lambda: rss_anon_kb(flooded) - rss_anon_kb(calm) <= SLACK_KB,
                         what="the flood's memory to be given back (RssAnon %d kB, %d kB without a flood)"
                         % (rss_anon_kb(flooded), rss_anon_kb(calm)))


if __name__ == "__main__":
    unittest.main()
