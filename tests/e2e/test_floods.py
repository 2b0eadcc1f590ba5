"""A child that floods the pipe, in blocks far larger than the pipe holds:
every byte arrives, in whole lines or cuts of a full line buffer, and the
supervisor still answers its signals while the flood goes on."""

import os
import signal
import socket
import subprocess
import sys
import threading
import unittest
import zlib

import flood
from namespace import parse_datagram, private_dev, run_forked
from support import (DEADLINE, ProcwardTestCase, alive, become_subreaper, fd_targets, read_file, read_pid,
                     wait_exit, wait_for)

FLOOD = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py")]
LBUF_TEXT = 4095

# The sinks of endless_flood.
SLOW_FIFO = "a FIFO read slowly"
NULL_LINK = "a sink that never refuses a write"


def setUpModule():
    become_subreaper()


def bytes_read(pid):
    """What the process has read so far, its reads of the pipe among them."""
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def crc(blocks):
    size, value = 0, 0
    for block in blocks:
        size += len(block)
        value = zlib.crc32(block, value)
    return size, value


class SlowReader:
    """Reads a FIFO a page at a time with a pause between reads, counting
    what it gets, until its writers are gone or it is stopped."""

    def __init__(self, path):
        self.size = self.nonzero = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(path,), daemon=True)
        self.thread.start()

    def run(self, path):
        with open(path, "rb", buffering=0) as fifo:
            while not self.stopped.is_set():
                data = fifo.read(4096)
                if not data:
                    return
                self.size += len(data)
                self.nonzero += len(data) - data.count(b"\0")
                self.stopped.wait(0.001)

    def stop(self):
        self.stopped.set()
        self.thread.join(DEADLINE)


class Floods(ProcwardTestCase):
    def relay_whole(self, name, command, expected):
        """Each case with pidfiles of its own, so that one that hangs does
        not hold the next one's."""
        out, pidfile = self.path(name + ".out"), self.path(name + ".pid")
        supervisor = self.start_supervisor("-o", out, *command, pidfile=pidfile)
        self.assertEqual(wait_exit(supervisor, DEADLINE * 4), 1)
        self.assertFalse(os.path.exists(pidfile))
        self.assertEqual(crc([read_file(out)]), expected)

    def test_every_byte_of_large_writes_arrives(self):
        lines = b"".join(b"%099d\n" % i for i in range((8 << 20) // 100))
        cases = [
            ("dd of 1 MiB blocks", ["dd", "if=/dev/zero", "bs=1M", "count=64", "status=none"],
             crc([bytes(1 << 20)] * 64)),
            ("one write of 8 MiB of lines", [sys.executable, "-c",
                                             "import os; os.write(1, b''.join(b'%%099d\\n' %% i for i in range(%d)))"
                                             % (len(lines) // 100)], crc([lines])),
            ("random lines in random blocks", FLOOD + ["1", "64"], crc(flood.stream(1, 64 << 20))),
        ]
        for number, (what, command, expected) in enumerate(cases):
            with self.subTest(what):
                self.relay_whole("case.%d" % number, command, expected)

    def endless_flood(self, sink, *args):
        """Writers far faster than the sink: the pipe never empties, so the
        relay never waits on its own and only its looks at the queue between
        reads take a signal. SLOW_FIFO, a FIFO read slowly, holds the relay up
        with a backlog; NULL_LINK, /dev/null behind a symlink, takes every
        write at once, while the supervisor stamps each line of two writers
        of yes. The child is one of the writers; the others it leaves behind
        end with the pipe. The output's path, the supervisor and the FIFO's
        reader (None for NULL_LINK); each sink has a folder of its own, so
        that a case that fails leaves the next one free to start."""
        directory = self.path("slow" if sink == SLOW_FIFO else "null")
        os.mkdir(directory)
        out = os.path.join(directory, "out")
        reader = None
        if sink == SLOW_FIFO:
            os.mkfifo(out)
            reader = SlowReader(out)
            self.addCleanup(reader.stop)
            writer = "dd if=/dev/zero bs=4M status=none"
            command = ("sh", "-c", "%s & %s & exec %s" % ((writer,) * 3))
        else:
            os.symlink("/dev/null", out)
            command = ("--log-timestamps", "sh", "-c", "yes & exec yes")
        supervisor = self.start_supervisor("-p", os.path.join(directory, "c.pid"), "-o", out, *args, *command,
                                           pidfile=os.path.join(directory, "s.pid"))
        if reader is not None:
            wait_for(lambda: reader.size > 256 << 10, what="the flood to be under way")
        else:
            wait_for(lambda: bytes_read(supervisor) > 1 << 20, what="the flood to be under way")
        return out, supervisor, reader

    def assert_flood_stopped(self, out, supervisor, reader):
        """A SIGTERM ends the supervisor, which removes its pidfiles and has
        relayed only the flood."""
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)
        for name in ("s.pid", "c.pid"):
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(out), name)), name)
        if reader is not None:
            reader.stop()
            self.assertEqual(reader.nonzero, 0, "nothing but the flood's bytes")

    def test_sigterm_during_a_flood_ends_the_supervisor(self):
        for sink in (SLOW_FIFO, NULL_LINK):
            with self.subTest(sink):
                out, supervisor, reader = self.endless_flood(sink)
                self.assert_flood_stopped(out, supervisor, reader)

    def test_sighup_during_a_flood_reopens(self):
        for sink in (SLOW_FIFO, NULL_LINK):
            with self.subTest(sink):
                out, supervisor, reader = self.endless_flood(sink, "-H")
                if reader is not None:
                    os.rename(out, out + ".1")
                    os.kill(supervisor, signal.SIGHUP)
                    wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0,
                             what="the reopened file to fill")
                else:
                    # /dev/zero takes writes as /dev/null does.
                    os.symlink("/dev/zero", out + ".new")
                    os.rename(out + ".new", out)
                    os.kill(supervisor, signal.SIGHUP)
                    wait_for(lambda: "/dev/zero" in fd_targets(supervisor).values(), what="the reopen")
                self.assert_flood_stopped(out, supervisor, reader)
                if reader is not None:
                    data = read_file(out)
                    self.assertEqual(data.count(0), len(data))

    def test_read_of_exactly_the_asked_bytes_then_silence(self):
        # The first read asks for LBUF_TEXT bytes and gets them all: the
        # pipe is then empty, and only a read that does not wait keeps the
        # supervisor answering.
        out = self.path("out")
        supervisor = self.supervise("-o", out, sys.executable, "-c",
                                    "import os, time; os.write(1, b'x' * %d); time.sleep(600)" % LBUF_TEXT)
        wait_for(lambda: read_file(out) == b"x" * LBUF_TEXT, what="the cut line")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_flood_to_syslog_in_chunks(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace with its own /dev/log needs root")

        def body():
            private_dev(self.path("realdev"))
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listener:
                listener.bind("/dev/log")
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                pidfile = self.path("supervisor.pid")
                result = self.procward("-P", pidfile, "-S", *FLOOD, "3", "64")
                if result.returncode != 0:
                    raise AssertionError(result.stderr)
                pid = wait_for(lambda: read_pid(pidfile), what="supervisor pidfile")
                size, value, records, faults = 0, 0, 0, []
                last = None

                def datagrams():
                    listener.settimeout(0.05)
                    while alive(pid) or os.path.exists(pidfile):
                        try:
                            yield listener.recv(65536)
                        except socket.timeout:
                            pass
                    # A datagram is queued whole when its send returns: with
                    # the supervisor gone, what is queued is all there is.
                    listener.setblocking(False)
                    while True:
                        try:
                            yield listener.recv(65536)
                        except BlockingIOError:
                            return

                for data in datagrams():
                    message = parse_datagram(data)[3]
                    if last is not None and not last.endswith(b"\n") and len(last) != LBUF_TEXT:
                        faults.append("a record of %d bytes without newline before the last" % len(last))
                    if len(message) > LBUF_TEXT:
                        faults.append("a record of %d bytes" % len(message))
                    size += len(message)
                    value = zlib.crc32(message, value)
                    records += 1
                    last = message
                return {"size": size, "crc": value, "records": records, "faults": faults[:5]}

        got = run_forked(self, body)
        self.assertEqual(got["faults"], [])
        self.assertEqual((got["size"], got["crc"]), crc(flood.stream(3, 64 << 20)))
        self.assertGreaterEqual(got["records"], (64 << 20) // LBUF_TEXT)


if __name__ == "__main__":
    unittest.main()
