"""Every stop ends: procward stopped in each phase a stop can find it in,
with each kind of output holder and each kind of request, ends within 1 s
(or, where it waits for a child or a sink, the stop timeout plus 1 s),
removes its pidfiles, leaves no process of its own, and ends with the status
the manual's EXIT STATUS gives. One row of the table is one such stop."""

import fcntl
import glob
import os
import signal
import socket
import struct
import subprocess
import termios
import time
import unittest

from support import (PROCWARD, ProcwardTestCase, alive, become_subreaper, read_file, read_pid, wait_exit, wait_for,
                     wait_signal_taken)


def setUpModule():
    become_subreaper()


LINE = "0123456789" * 10

# phase: (options, the command's script, its script where the output is
# to stall, the stop timeout, what says the phase has come). The script
# says "started" when it is ready for the stop.
PHASES = {
    # The first run is not ready yet (--ready=fd:3, never written).
    "ready": (("--ready=fd:3",), "exec sleep 1000", None, 0, "command"),
    # The same, and the child ignores the stop's SIGTERM.
    "ready, stopping": (("--ready=fd:3", "--stop-timeout", "1"), "trap '' TERM; exec sleep 1000", None, 1, "command"),
    "running": ((), "echo started; exec sleep 1000", "exec yes " + LINE, 0, "started"),
    # The child ignores the terminal's interrupt.
    "running, deaf": ((), "trap '' INT; echo started; exec sleep 1000", "trap '' INT; exec yes " + LINE, 0,
                      "started"),
    # The first request begins the stop, which the child ignores.
    "stopping": (("--stop-timeout", "1"), "trap '' INT TERM; echo started; exec sleep 1000",
                 "trap '' INT TERM; exec yes " + LINE, 1, "started"),
    # The child has ended; its group stays, ignoring the stop's SIGTERM
    # (its trap set before the child ends).
    "draining": (("--kill-group", "--stop-timeout", "3", "-R", "1000"),
                 "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; exec sleep 1000' \"$0.bg\" & "
                 "while [ ! -s \"$0.bg\" ]; do sleep 0.01; done; echo started; exit 0", None, 3, "drain"),
    "restart wait": (("-R", "1000"), "echo started; exit 3", None, 0, "restart wait"),
    # Lines flood a file rotated at every 8 KiB.
    "rotating": (("--rotate-size", "8192"), "while :; do echo %s; done" % LINE, None, 0, "archive"),
}

# How long a stop waits for a sink that takes nothing, without --stop-timeout.
SINK_WAIT = 1

# Holders of the output other than the file are stalled: nobody reads them.
STALLED = ("stalled pipe", "stalled pipe, 2>&1", "stalled pty", "socket")
# The output file, put aside once it has been rotated for a FIFO that no
# process reads, which the next rotation meets.
FILES = ("file", "fifo at rename")

# (how procward runs, the phase, what holds the output, the requests in
# turn, the status). "detached" is the supervisor's status, or for "ready"
# the invoker's; "terminal" is --foreground at a pseudo-terminal whose
# interrupt key the test presses.
ROWS = [
    ("detached", "ready", "file", ("SIGTERM to the invoker",), -signal.SIGTERM),
    ("detached", "ready", "file", ("SIGINT to the invoker",), -signal.SIGINT),
    ("detached", "ready, stopping", "file", ("SIGTERM to the invoker", "SIGINT to the invoker"), -signal.SIGTERM),
    ("detached", "ready, stopping", "file", ("SIGTERM", "SIGTERM"), 8),
    ("detached", "ready", "file", ("SIGTERM",), 8),
    ("detached", "running", "file", ("SIGTERM",), 1),
    ("detached", "running", "stalled pipe", ("SIGTERM",), 1),
    ("detached", "running", "stalled pipe, 2>&1", ("SIGTERM",), 1),
    ("detached", "running", "stalled pty", ("SIGTERM",), 1),
    ("detached", "running", "socket", ("SIGTERM",), 1),
    ("detached", "stopping", "file", ("SIGTERM", "SIGTERM"), 1),
    ("detached", "stopping", "stalled pipe", ("SIGTERM", "SIGTERM"), 1),
    ("detached", "draining", "file", ("SIGTERM",), 1),
    ("detached", "restart wait", "file", ("SIGTERM",), 1),
    ("detached", "rotating", "file", ("SIGTERM",), 1),
    ("detached", "rotating", "fifo at rename", ("SIGTERM",), 1),
    ("foreground", "ready", "file", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "running", "file", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "running", "stalled pipe", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "running", "stalled pipe, 2>&1", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "running", "socket", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "stopping", "file", ("SIGTERM", "SIGTERM"), -signal.SIGKILL),
    ("foreground", "stopping", "socket", ("SIGTERM", "SIGTERM"), -signal.SIGKILL),
    ("foreground", "draining", "file", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "restart wait", "file", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "rotating", "file", ("SIGTERM",), -signal.SIGTERM),
    ("foreground", "rotating", "fifo at rename", ("SIGTERM",), -signal.SIGTERM),
    ("terminal", "ready", "file", ("Ctrl-C",), -signal.SIGINT),
    ("terminal", "running", "file", ("Ctrl-C",), -signal.SIGINT),
    ("terminal", "running, deaf", "file", ("Ctrl-C", "SIGTERM"), -signal.SIGTERM),
    ("terminal", "running, deaf", "file", ("Ctrl-C", "Ctrl-C"), -signal.SIGTERM),
    ("terminal", "running, deaf", "stalled pty", ("Ctrl-C", "SIGTERM"), -signal.SIGTERM),
    ("terminal", "stopping", "file", ("Ctrl-C", "SIGTERM"), -signal.SIGKILL),
    ("terminal", "restart wait", "file", ("Ctrl-C",), -signal.SIGINT),
]


def unread(fd):
    """Bytes waiting to be read from fd."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class EveryStop(ProcwardTestCase):
    def test_every_stop_ends(self):
        for number, row in enumerate(ROWS):
            with self.subTest(row=row):
                self.check(number, *row)

    def check(self, number, how, phase, holder, requests, status):
        options, script, flood, stop_timeout, sign = PHASES[phase]
        name = lambda what: self.path("%d.%s" % (number, what))
        argv = ["-P", name("s.pid"), "-p", name("c.pid"), *options]
        if how != "detached":
            argv.insert(0, "--foreground")
        if holder in FILES:
            argv += ["-o", name("out")]
        else:
            script = flood
        argv += ["sh", "-c", script, name("script")]

        closing = []
        stdout, stdin, terminal, reader = subprocess.DEVNULL, subprocess.DEVNULL, None, None
        if how == "terminal" or holder == "stalled pty":
            terminal, slave = os.openpty()
            closing += [terminal, slave]
            if how == "terminal":
                stdin = slave
            if holder == "stalled pty":
                stdout, reader = slave, terminal
        if holder.startswith("stalled pipe"):
            reader, stdout = os.pipe()
            closing += [reader, stdout]
        if holder == "socket":
            ours, theirs = socket.socketpair()
            closing += [ours, theirs]
            reader, stdout = ours.fileno(), theirs.fileno()
        prefix = ["setsid", "--ctty"] if how == "terminal" else []
        # With 2>&1 procward's own messages meet the stalled reader too.
        stderr = stdout if holder.endswith("2>&1") else subprocess.DEVNULL
        run = subprocess.Popen([*prefix, PROCWARD, *argv], stdin=stdin, stdout=stdout, stderr=stderr,
                               env=self.env, cwd=self.dir)
        try:
            invoker_waits = how == "detached" and phase.startswith("ready")
            if how == "detached" and not invoker_waits:
                self.assertEqual(run.wait(), 0)
            supervisor = run.pid if how != "detached" else wait_for(lambda: read_pid(name("s.pid")),
                                                                  what="the supervisor pidfile")
            self.reach(phase if holder in FILES else "stalled", sign, name, reader)
            if holder == "fifo at rename":
                wait_for(lambda: self.put_fifo_in_place(name("out")), what="the FIFO in the file's place")
                # The file still written grows past the size: a rotation
                # met the FIFO and the output went on in the old file.
                wait_for(lambda: self.held_size(supervisor, name("out")) > 8192 + 4096,
                         what="a rotation to meet the FIFO")

            targets = {"SIGTERM": (supervisor, signal.SIGTERM, lambda: os.kill(supervisor, signal.SIGTERM)),
                       "SIGTERM to the invoker": (run.pid, signal.SIGTERM, lambda: run.send_signal(signal.SIGTERM)),
                       "SIGINT to the invoker": (run.pid, signal.SIGINT, lambda: run.send_signal(signal.SIGINT)),
                       "Ctrl-C": (supervisor, signal.SIGINT, lambda: os.write(terminal, b"\x03"))}
            began = time.monotonic()
            for request in requests[:-1]:
                wait_signal_taken(*targets[request])
            targets[requests[-1]][2]()
            ended = run if how != "detached" or invoker_waits else None
            wait_for(lambda: (ended.poll() is not None) if ended else not alive(supervisor), what="the end")
            took = time.monotonic() - began
            ended_with = ended.returncode if ended else wait_exit(supervisor)
            limit = max(stop_timeout, (stop_timeout or SINK_WAIT) if holder in STALLED else 0) + 1
            pidfiles = [path for path in (name("s.pid"), name("c.pid")) if os.path.exists(path)]
            left = [pid for pid in self.ours() if alive(pid)]
            self.assertEqual((ended_with, took < limit, pidfiles, left), (status, True, [], []),
                             "status, ended within %d s (took %.2f s), pidfiles left, processes left" % (limit, took))
        finally:
            for pid in self.ours():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if run.poll() is None:
                run.kill()
            run.wait()
            for fd in closing:
                fd.close() if isinstance(fd, socket.socket) else os.close(fd)

    def reach(self, phase, sign, name, reader):
        """Waits until the phase has come."""
        if sign == "started" and phase != "stalled":
            wait_for(lambda: b"started\n" in (read_file(name("out")) or b""), what="the command's start")
        elif sign == "command" or phase == "stalled":
            child = wait_for(lambda: read_pid(name("c.pid")), what="the child pidfile")
            wait_for(lambda: self.program(child) in (b"sleep", b"yes"), what="the command")
        if sign == "drain":
            wait_for(lambda: read_file(name("out")) == b"started\n" and read_pid(name("script.bg")),
                     what="the command's start")
            child = wait_for(lambda: read_pid(name("c.pid")), what="the child pidfile")
            wait_for(lambda: not alive(child) and self.program(read_pid(name("script.bg"))) == b"sleep",
                     what="the drain")
        elif sign == "restart wait":
            wait_for(lambda: read_file(name("out")) == b"started\n" and read_file(name("c.pid")) == b"",
                     what="the restart wait")
        elif sign == "archive":
            wait_for(lambda: glob.glob(name("out") + ".*"), what="a rotation")
        if phase == "stalled":
            # The reader holds what it was given, and is given no more.
            seen = []
            wait_for(lambda: seen.append(unread(reader)) or (len(seen) > 10 and seen[-1] == seen[-11] > 0),
                     what="the output to stall")

    def put_fifo_in_place(self, path):
        """A FIFO at path in place of the file, if no rotation is between
        its rename and its new file just now."""
        try:
            os.unlink(path)
            os.mkfifo(path)
            return True
        except (FileNotFoundError, FileExistsError):
            return False

    def held_size(self, pid, path):
        """The size of the deleted file at path that pid still holds open."""
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)) == path + " (deleted)":
                    return os.stat(os.path.join(fds, fd)).st_size
            except OSError:
                pass
        return 0

    def program(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[0]
        except (OSError, TypeError):
            return None

    def ours(self):
        """Every process that carries this test's mark, but the test itself."""
        mark = ("PROCWARD_TEST_MARK=" + self.dir).encode()
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if mark in f.read().split(b"\0"):
                            found.append(int(entry))
                except OSError:
                    pass
        return found


if __name__ == "__main__":
    unittest.main()
