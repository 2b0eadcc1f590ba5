"""What a user names never holds procward deaf to a stop: a FIFO as the
output file that no process reads at start-up, one put in the file's place
before a rotation or a reopen, a service manager that stops reading its
notify socket."""

import collections
import errno
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

from support import (DEADLINE, PROCWARD, ProcwardTestCase, become_subreaper, fd_targets, process_state, read_file,
                     read_pid, wait_exit, wait_for, wait_signal_taken, wchan)


def setUpModule():
    become_subreaper()


PROCWARD_EXE = os.path.realpath(PROCWARD)
# Where the kernel shows procward waiting for a reader: between its tries,
# or in an open that waits ("0" where the kernel does not say).
WAITS_FOR_READER = ("do_sigtimedwait", "wait_for_partner", "fifo_open", "0")
NO_READER = ("procward: open: %s\n" % os.strerror(errno.ENXIO)).encode()

# The forms of a start that opens the output file: detached (the invoker
# opens it), in the foreground, and under timeout(1) as a script runs it.
STARTS = (
    ("detached", (), ()),
    ("foreground", ("--foreground",), ()),
    ("under timeout", (), ("timeout", "5")),
)


def start(args, test, env=None):
    """procward in a session of its own, its standard error to a pipe."""
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env or test.env, cwd=test.dir, start_new_session=True)


def finish(process):
    """Its status and standard error once it has ended."""
    try:
        _, err = process.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        # timeout(1) too, and a detached procward that holds the stream open.
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("procward still waits")
    return process.returncode, err


class AtStartUp(ProcwardTestCase):
    def setUp(self):
        super().setUp()
        self.fifo = self.path("out.fifo")
        os.mkfifo(self.fifo)

    def start(self, args, prefix=()):
        return start([*prefix, PROCWARD, *args, "-P", self.path("supervisor.pid"), "-o", self.fifo,
                      "sh", "-c", "echo hi"], self)

    def assert_refused(self, status, err):
        self.assertEqual((status, err), (7, NO_READER))
        self.assertTrue(stat.S_ISFIFO(os.stat(self.fifo).st_mode), "the FIFO stays")
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))

    def wait_until_waiting(self, process):
        """Until procward (the process started, or its child under
        timeout) sleeps: in the open itself, or between its tries."""
        def waiting():
            try:
                with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                    pids = [process.pid, *map(int, f.read().split())]
                return any(process_state(pid) == "S" and os.readlink("/proc/%d/exe" % pid) == PROCWARD_EXE
                           and (wchan(pid) or "0") in WAITS_FOR_READER for pid in pids)
            except OSError:
                return False
        wait_for(waiting, what="procward to wait for a reader")

    def test_a_fifo_no_process_reads_is_refused_after_a_second(self):
        for name, args, prefix in STARTS:
            with self.subTest(name):
                began = time.monotonic()
                status, err = finish(self.start(args, prefix))
                self.assert_refused(status, err)
                self.assertGreaterEqual(time.monotonic() - began, 0.9, "a reader is given a second")

    def test_a_stop_ends_the_wait_at_once_with_the_same_refusal(self):
        for name, args, _ in STARTS[:2]:
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(name, signal=sig.name):
                    process = self.start(args)
                    self.wait_until_waiting(process)
                    sent = time.monotonic()
                    process.send_signal(sig)
                    status, err = finish(process)
                    self.assert_refused(status, err)
                    # The second the wait would last without it.
                    self.assertLess(time.monotonic() - sent, 0.8, "ended by the stop, not by the wait's end")

    def test_a_reader_that_opens_within_the_second_gets_the_output(self):
        for name, args, prefix in STARTS:
            with self.subTest(name):
                got = []
                process = self.start(args, prefix)
                self.wait_until_waiting(process)

                def read():
                    with open(self.fifo, "rb") as f:
                        got.append(f.read())
                reader = threading.Thread(target=read)
                reader.start()
                status, err = finish(process)
                self.assertEqual((status, err), (0, b""))
                reader.join(DEADLINE)
                self.assertFalse(reader.is_alive(), "the output ends with the supervisor")
                self.assertEqual(got, [b"hi\n"])


    def test_a_leased_file_is_given_a_second_to_be_let_go_of(self):
        # Opening a file for writing breaks another process's read lease
        # (fcntl(2) F_SETLEASE): a holder that lets go gets a moment, one
        # that does not is waited for no longer than a reader.
        for holder, expected in (("release", (0, b"")),
                                 ("keep", (7, ("procward: open: %s\n" % os.strerror(errno.EAGAIN)).encode()))):
            with self.subTest(holder):
                out = self.path("leased-%s.log" % holder)
                with open(out, "w"):
                    pass
                lease = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, out, holder], stdout=subprocess.PIPE,
                                         env=self.env)
                self.addCleanup(lease.wait)
                self.addCleanup(lease.kill)
                if lease.stdout.readline() != b"leased\n":
                    self.skipTest("no lease on this file system")
                status = finish(start([PROCWARD, "--foreground", "-o", out, "echo", "hi"], self))
                self.assertEqual(status, expected)
                self.assertEqual(read_file(out), b"hi\n" if holder == "release" else b"")
                self.assertEqual(lease.stdout.readline(), b"broken\n", "the lease holder was told")


# Takes a read lease on argv[1], says so, and on its break lets go of it
# (argv[2] "release") or keeps it.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
def broken(sig, frame):
    if sys.argv[2] == "release":
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    print("broken", flush=True)
signal.signal(signal.SIGIO, broken)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError:
    sys.exit(1)
print("leased", flush=True)
while True:
    signal.pause()
"""


# Numbered lines of 200 bytes, 100 a second: a file of 8192 bytes is full
# within half a second.
LINES = 'i=0; while :; do printf "%0199d\\n" $i; i=$((i+1)); sleep 0.01; done'


def archives(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith("o.log."))


class AtRotation(ProcwardTestCase):
    def test_a_fifo_in_the_files_place_leaves_the_output_in_the_old_file_and_signals_answered(self):
        for reopen in (False, True):
            with self.subTest(reopen=reopen):
                directory = self.path("reopen" if reopen else "plain")
                os.mkdir(directory)
                out, err = os.path.join(directory, "o.log"), os.path.join(directory, "err")
                pidfiles = os.path.join(directory, "supervisor.pid"), os.path.join(directory, "child.pid")
                with open(err, "wb") as f:
                    supervisor = self.start_supervisor("-p", pidfiles[1], "-o", out, "--rotate-size", "8192",
                                                       *(["-H"] if reopen else []), "sh", "-c", LINES,
                                                       pidfile=pidfiles[0], stderr=f)
                wait_for(lambda: archives(directory), what="a first rotation")
                os.unlink(out)
                os.mkfifo(out)

                def old_file():
                    for fd, target in fd_targets(supervisor).items():
                        if target == out + " (deleted)":
                            return os.open("/proc/%d/fd/%s" % (supervisor, fd), os.O_RDONLY)
                old = wait_for(old_file, what="the removed file still written")
                self.addCleanup(os.close, old)
                wait_for(lambda: os.fstat(old).st_size > 8192 + 2000, what="lines past the size in the old file")

                expected = ["procward: rotation: open %s: %s\n" % (out, os.strerror(errno.ENXIO))]
                if reopen:
                    os.kill(supervisor, signal.SIGHUP)
                    expected.append(NO_READER.decode())
                    wait_for(lambda: NO_READER in read_file(err), what="the reopen's warning")
                else:
                    wait_signal_taken(supervisor, signal.SIGHUP, lambda: os.kill(supervisor, signal.SIGHUP))
                wait_for(lambda: expected[0].encode() in read_file(err), what="the rotation's warning")
                os.kill(supervisor, signal.SIGTERM)
                self.assertEqual(wait_exit(supervisor), 1)
                self.assertEqual([path for path in pidfiles if os.path.exists(path)], [])

                self.assertEqual(collections.Counter(read_file(err).decode().splitlines(True)),
                                 collections.Counter(expected), "each failure warned once")
                self.assertTrue(stat.S_ISFIFO(os.stat(out).st_mode), "the FIFO is left alone")
                data = b"".join(read_file(os.path.join(directory, name)) for name in archives(directory))
                data += os.pread(old, os.fstat(old).st_size, 0)
                lines = data.splitlines()
                self.assertEqual(lines, [b"%0199d" % i for i in range(len(lines))], "no line lost")


class ManagerThatStopsReading(ProcwardTestCase):
    def test_a_full_notify_socket_holds_up_neither_the_start_nor_the_stop(self):
        address = self.path("notify")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind(address)
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(filler.close)
        filler.setblocking(False)
        queued = 0
        while True:
            try:
                filler.sendto(b"X-FILLER=%d" % queued, address)
            except BlockingIOError:
                break
            queued += 1

        pidfiles = self.path("supervisor.pid"), self.path("child.pid")
        process = start([PROCWARD, "--foreground", "--ready=exec", "-P", pidfiles[0], "-p", pidfiles[1],
                         "sleep", "100"], self, env=dict(self.env, NOTIFY_SOCKET=address))
        wait_for(lambda: read_pid(pidfiles[1]), what="the command")
        # Ready (READY=1 refused), then stopped (STOPPING=1 refused): the
        # stop ends the command, and procward by its signal.
        process.send_signal(signal.SIGTERM)
        self.assertEqual(finish(process), (-signal.SIGTERM, b""))
        self.assertEqual([path for path in pidfiles if os.path.exists(path)], [])
        manager.setblocking(False)
        taken = []
        while True:
            try:
                taken.append(manager.recv(256))
            except BlockingIOError:
                break
        self.assertEqual(taken, [b"X-FILLER=%d" % i for i in range(queued)])
