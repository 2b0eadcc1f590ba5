"""A sink that stops taking output: the supervisor goes on answering its
signals, what the sink has not taken waits in order until it takes it, and a
stop during the stall ends in time, saying how much the sink never took."""

import fcntl
import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from support import (DEADLINE, LINES, PROCWARD, ProcwardTestCase, alive, become_subreaper, numbered, read_file,
                     read_pid, unstamped, wait_exit, wait_for, wait_signal_taken, waits_in_event_queue, wchan)

UNTAKEN = re.compile(rb"procward: output: the stalled sink never took the last (\d+) bytes\n")
# What a busy machine may add to a deadline.
SLACK = 1.5
# A sink that holds a page: it stalls after the first chunk or two.
PAGE = 4096


def setUpModule():
    become_subreaper()


def small_pipe():
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, PAGE)
    return r, w


def nonblocking(fd):
    fl = fcntl.fcntl(fd, fcntl.F_GETFL)
    return bool(fl & os.O_NONBLOCK)


def read_ready(fd, want=None, pause=0.0, timeout=DEADLINE * 4):
    """What fd has to read: until it has nothing for 0.2 s, or with `want`
    until that many bytes came (or the end of file), pausing between reads."""
    got = bytearray()
    end = time.monotonic() + timeout
    while want is None or len(got) < want:
        if time.monotonic() > end:
            raise AssertionError("%d bytes read of %s" % (len(got), want))
        if not select.select([fd], [], [], 0.2 if want is None else 1)[0]:
            if want is None:
                break
            continue
        try:
            data = os.read(fd, PAGE)
        except BlockingIOError:
            continue
        except OSError:  # a terminal's master once its other side is gone
            break
        if not data:
            break
        got += data
        if pause:
            time.sleep(pause)
    return bytes(got)


class Sink:
    """The end procward writes to and the end the test reads from, which
    does not read until asked: standard output (a pipe, a socket, a
    terminal) or an output file that is a FIFO."""

    def __init__(self, test, kind):
        self.kind = kind
        self.args = []
        self.stdout = None
        self.closing = []
        if kind == "pipe":
            self.reader, self.stdout = small_pipe()
        elif kind == "socket":
            ours, theirs = socket.socketpair()
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PAGE)
            ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PAGE)
            self.closing += [ours, theirs]
            self.reader, self.stdout = ours.fileno(), theirs.fileno()
        elif kind == "terminal":
            self.reader, self.stdout = os.openpty()
        else:
            fifo = test.path("fifo")
            os.mkfifo(fifo)
            self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            fcntl.fcntl(self.reader, fcntl.F_SETPIPE_SZ, PAGE)
            self.args = ["-o", fifo]
        test.addCleanup(self.close)

    def close(self):
        for each in self.closing:
            each.close()
        if not self.closing:
            for fd in (self.reader, self.stdout):
                if fd is not None:
                    os.close(fd)
        self.closing, self.reader, self.stdout = [], None, None

    def assert_flags_kept(self, test):
        """The descriptor the test handed procward as its standard output
        belongs to the test: procward must not have made it non-blocking."""
        if self.stdout is not None:
            test.assertFalse(nonblocking(self.stdout), "procward changed the status flags of its standard output")


class Stall(ProcwardTestCase):
    def stalled(self, supervisor, child):
        """The child waits for the full pipe and the supervisor for its
        queue: a stall in which the supervisor still answers."""
        wait_for(lambda: "pipe_write" in (wchan(child) or "") and waits_in_event_queue(supervisor),
                 what="the child to wait for the full pipe and the supervisor in its queue")

    def test_a_stop_during_a_stall_ends_in_time_and_counts_what_the_sink_never_took(self):
        written = numbered(0, 1000)  # more than a sink holds, less than the child's pipe
        known = ["sh", "-c", '"$0" 1000 && : > "$1" && exec sleep 600', LINES, self.path("written")]
        endless = [LINES, "0"]
        cases = [
            # sink, --stop-timeout, command, in the foreground
            ("pipe", None, ["yes"], True),
            ("pipe", 2, known, False),
            ("socket", None, known, False),
            ("terminal", None, endless, False),
            ("fifo", None, known, False),
        ]
        for number, (kind, timeout, command, foreground) in enumerate(cases):
            with self.subTest(sink=kind, stop_timeout=timeout, foreground=foreground):
                self.stop_during_a_stall(number, Sink(self, kind), timeout, command, foreground,
                                         written if command is known else None)

    def stop_during_a_stall(self, number, sink, timeout, command, foreground, written):
        pidfile, self.child_pidfile = self.path("s.%d.pid" % number), self.path("c.%d.pid" % number)
        errors = self.path("err.%d" % number)
        options = sink.args + ["-P", pidfile, "-p", self.child_pidfile]
        if timeout:
            options += ["--stop-timeout", str(timeout)]
        with open(errors, "wb") as err:
            if foreground:
                run = subprocess.Popen([PROCWARD, "--foreground", *options, *command], stdin=subprocess.DEVNULL,
                                       stdout=sink.stdout, stderr=err, env=self.env, cwd=self.dir)
                self.addCleanup(run.kill)
                supervisor = wait_for(lambda: read_pid(pidfile), what="the supervisor pidfile")
            else:
                supervisor = self.start_supervisor(*options, *command, pidfile=pidfile,
                                                   stdout=sink.stdout, stderr=err)
        child = self.child()
        if written is not None:
            wait_for(lambda: os.path.exists(self.path("written")), what="the child to write all it writes")
            os.unlink(self.path("written"))
        wait_for(lambda: select.select([sink.reader], [], [], 0)[0], what="the sink to get output")

        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        if foreground:
            run.wait(DEADLINE)
            status = run.returncode
        else:
            status = wait_exit(supervisor)
        took = time.monotonic() - started
        deadline = timeout or 1
        self.assertGreaterEqual(took, deadline, "the stop waits for the sink until its deadline")
        self.assertLess(took, deadline + SLACK)
        # In the foreground procward ends by the signal that ended its child.
        self.assertEqual(status, -signal.SIGTERM if foreground else 1)
        self.assertFalse(alive(child))
        self.assertFalse(os.path.exists(pidfile))
        self.assertFalse(os.path.exists(self.child_pidfile))

        report = read_file(errors)
        match = UNTAKEN.fullmatch(report)
        self.assertIsNotNone(match, report)
        untaken = int(match.group(1))
        self.assertGreater(untaken, 0)
        got = read_ready(sink.reader)
        if written is not None:
            self.assertEqual(len(got) + untaken, len(written), "what the sink took and what it never took")
            self.assertEqual(got, written[:len(got)])
        sink.assert_flags_kept(self)
        sink.close()

    def test_a_stall_that_resumes_loses_and_reorders_nothing(self):
        count = 100000
        cases = [
            # sink, options, the reader's pause between reads
            ("pipe", [], 0.0),
            ("pipe", ["--log-timestamps"], 0.0),
            # A reopened FIFO is written to as the first one was: what its
            # slow reader has not taken waits.
            ("fifo", ["-H"], 0.001),
        ]
        for number, (kind, options, pause) in enumerate(cases):
            with self.subTest(sink=kind, options=options):
                sink = Sink(self, kind)
                pidfile, self.child_pidfile = self.path("s.%d.pid" % number), self.path("c.%d.pid" % number)
                since = time.time()
                supervisor = self.start_supervisor(*sink.args, *options, "-p", self.child_pidfile, LINES, str(count),
                                                   pidfile=pidfile, stdout=sink.stdout)
                self.stalled(supervisor, self.child())
                # Taken in the stall: with -H the FIFO is opened anew, and
                # what the old descriptor did not take goes to the new one.
                wait_signal_taken(supervisor, signal.SIGHUP, lambda: os.kill(supervisor, signal.SIGHUP))

                expected = numbered(0, count)
                stamped = "--log-timestamps" in options
                got = read_ready(sink.reader, len(expected) + (28 * count if stamped else 0), pause)
                self.assertEqual(wait_exit(supervisor), 1)
                got += read_ready(sink.reader)
                if stamped:
                    got = unstamped(got, since, time.time())
                self.assertEqual(len(got), len(expected))
                self.assertTrue(got == expected, "every line once, in order")
                self.assertFalse(os.path.exists(pidfile))
                self.assertFalse(os.path.exists(self.child_pidfile))
                sink.assert_flags_kept(self)
                sink.close()


if __name__ == "__main__":
    unittest.main()
