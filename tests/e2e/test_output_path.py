"""The output's way out under the rules that meet on it: lines longer than
the line buffer in a flood, cut into pieces and rotated by size; stamps on a
FIFO opened anew while it stalls."""

import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

from support import (DEADLINE, LINES, PROCWARD, STAMP, STAMP_LEN, ProcwardTestCase, become_subreaper, numbered,
                     read_file, read_pid, unstamped, wait_for, wait_signal_taken, waits_in_event_queue, wchan)
from test_rotation import rotated_files

PIECE = 4095


def setUpModule():
    become_subreaper()


# Lines of 0 to 1 MiB, a few of them longer than the line buffer, written
# in blocks of random sizes; run with SEED COUNT it writes them, the test
# makes the same.
LONG_LINES_SCRIPT = r"""
import os, random, sys

def stream(seed, count):
    rng = random.Random(seed)
    def length():
        pick = rng.random()
        return rng.randint(0, 1 << 20) if pick < 0.05 else rng.randint(4000, 20000) if pick < 0.2 else rng.randint(0, 200)
    return b"".join(b"%d %s\n" % (i, bytes([97 + i % 26]) * length()) for i in range(count))

if __name__ == "__main__":
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    view = memoryview(stream(seed, count))
    rng = random.Random(seed + 1)
    while view:
        view = view[os.write(1, view[:rng.randint(1, 1 << 20)]):]
"""
_long_lines = {}
exec(LONG_LINES_SCRIPT.replace('"__main__"', '"not run"'), _long_lines)
long_line_stream = _long_lines["stream"]


def first_piece(plain):
    """The first piece of a file's bytes without stamps: up to its first
    newline, or the 4095 bytes a cut gives."""
    newline = plain.find(b"\n", 0, PIECE)
    return plain[:newline + 1] if newline != -1 else plain[:PIECE]


class LongLinesRotated(ProcwardTestCase):
    """Each piece of a cut line counts as a line for --rotate-size, whichever
    read it came in: no file grows past the size."""

    def rotate(self, name, size, stamped, command):
        directory = self.path(name)
        os.mkdir(directory)
        out = os.path.join(directory, "out.log")
        err = self.path(name + ".err")
        with open(err, "wb") as f:
            run = subprocess.run([PROCWARD, "--foreground", "-o", out, "--rotate-size", str(size),
                                  "--rotate-keep", "100000", *(("--log-timestamps",) if stamped else ()), *command],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f, env=self.env,
                                 cwd=self.dir, timeout=DEADLINE * 8)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(read_file(err), b"")
        files = rotated_files(directory, "out.log")
        self.assertEqual(sorted(files), sorted(os.listdir(directory)))
        return [read_file(os.path.join(directory, name)) for name in files]

    def assert_within(self, contents, size, stamped, stream):
        plain = []
        for number, data in enumerate(contents):
            self.assertLessEqual(len(data), size, "file %d of %d" % (number, len(contents)))
            # A file's first piece is stamped even where it goes on a cut
            # line; a piece that goes on a line within the file is not.
            plain.append(unstamped(data) if stamped else data)
        self.assertTrue(b"".join(plain) == stream, "every byte once, in order")
        for number, (data, after) in enumerate(zip(plain, plain[1:])):
            # Rotated only when the next piece did not fit: in this file it
            # would have had a stamp only at a line's start.
            grown = len(contents[number]) + len(first_piece(after))
            if stamped and data.endswith(b"\n"):
                grown += STAMP_LEN
            self.assertGreater(grown, size, "file %d was rotated with room for the next piece" % number)

    def test_a_line_of_a_mebibyte_fills_each_file_with_whole_pieces(self):
        stream = b"x" * (1 << 20) + b"\n"
        command = ["sh", "-c", 'head -c 1048576 /dev/zero | tr "\\0" x; echo']
        for stamped in (False, True):
            for size in (8192, 65536):
                with self.subTest(size=size, stamped=stamped):
                    name = "%d%s" % (size, ".stamped" if stamped else "")
                    contents = self.rotate(name, size, stamped, command)
                    self.assert_within(contents, size, stamped, stream)
                    # Stamped, only a file's first piece has a stamp.
                    pieces = 1 + (size - PIECE - STAMP_LEN) // PIECE if stamped else size // PIECE
                    self.assertEqual(len(contents[0]), pieces * PIECE + (STAMP_LEN if stamped else 0))

    def test_a_flood_of_lines_up_to_a_mebibyte_keeps_every_file_within_the_size(self):
        seed, count = 30, 400
        stream = long_line_stream(seed, count)
        script = self.path("long_lines.py")
        with open(script, "w") as f:
            f.write(LONG_LINES_SCRIPT)
        for stamped in (False, True):
            with self.subTest(stamped=stamped):
                contents = self.rotate("flood" + (".stamped" if stamped else ""), 65536, stamped,
                                       [sys.executable, script, str(seed), str(count)])
                self.assertGreater(len(contents), len(stream) // 65536)
                self.assert_within(contents, 65536, stamped, stream)


def stamps_taken_off(data):
    """data without its stamps, and how many there were; every line must
    begin with one (a stamp within a line is one a reopen put there)."""
    plain, count = STAMP.subn(b"", data)
    return plain, count


class StampsAcrossAReopenInAStall(ProcwardTestCase):
    def test_a_fifo_opened_anew_in_each_stall_gets_every_stamp_whole(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        count, reopens = 20000, 20
        pidfile, child_pidfile = self.path("supervisor.pid"), self.path("child.pid")
        errors = open(self.path("err"), "wb")
        self.addCleanup(errors.close)
        since = time.time()
        # Short lines, most of whose output is stamps: a stall mostly stops
        # the sink inside one.
        run = subprocess.Popen([PROCWARD, "--foreground", "-H", "--log-timestamps", "-o", fifo, "-P", pidfile,
                                "-p", child_pidfile, LINES, str(count), "0", "38"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                               env=self.env, cwd=self.dir)
        self.addCleanup(run.kill)
        supervisor = wait_for(lambda: read_pid(pidfile), what="the supervisor pidfile")
        child = wait_for(lambda: read_pid(child_pidfile), what="the child pidfile")

        got = bytearray()

        def take(most):
            while len(got) < most and select.select([reader], [], [], 0.2)[0]:
                try:
                    data = os.read(reader, 4096)
                except BlockingIOError:
                    continue
                if not data:
                    return
                got.extend(data)

        for reopen in range(reopens):
            # The reader pauses: the FIFO fills, the child waits for the full
            # pipe and the supervisor for room, part of a write not taken.
            wait_for(lambda: "pipe_write" in (wchan(child) or "") and waits_in_event_queue(supervisor),
                     what="a stall before reopen %d" % reopen)
            wait_signal_taken(supervisor, signal.SIGHUP, lambda: os.kill(supervisor, signal.SIGHUP))
            take(len(got) + 8192)
        end = time.monotonic() + DEADLINE * 4
        while run.poll() is None and time.monotonic() < end:
            take(len(got) + (1 << 20))
        self.assertEqual(run.wait(DEADLINE), 0, read_file(self.path("err")))
        take(len(got) + (1 << 30))
        until = time.time()

        expected = numbered(0, count)
        plain, stamps = stamps_taken_off(bytes(got))
        self.assertEqual(len(plain), len(expected), "the bytes without their stamps")
        self.assertTrue(plain == expected, "every line once, in order, and nothing of a stamp left")
        self.assertGreaterEqual(stamps, count)
        self.assertLessEqual(stamps, count + reopens, "a stamp at each line and at most one more a reopen")
        for line in bytes(got).splitlines(keepends=True):
            self.assertIsNotNone(STAMP.match(line), line[:60])
        unstamped(bytes(got)[:bytes(got).find(b"\n") + 1], since, until)


if __name__ == "__main__":
    unittest.main()
