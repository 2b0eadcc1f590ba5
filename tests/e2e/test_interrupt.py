"""Ctrl-C on a --foreground supervisor, and SIGINT and SIGQUIT sent to it
with kill(2). A pseudo-terminal whose master the test holds is the
controlling terminal of procward's session: writing the interrupt or quit
character to the master makes the terminal signal its foreground group, as
a user's key does."""

import os
import signal
import subprocess
import sys
import time
import unittest

from support import (DEADLINE, PROCWARD, ProcwardTestCase, read_file, read_pid, release, wait_for, wait_signal_taken,
                     waits_in_event_queue)
from test_foreground import process_tree

# A new terminal's VINTR and VQUIT.
INTERRUPT = b"\x03"
QUIT = b"\x1c"

# Notes each of these signals it gets on a line of its own, and ends with 3
# once its gate, the FIFO argv[1], is opened and written to.
NOTING = r"""
import signal, sys
def note(sig, frame):
    print(signal.Signals(sig).name, flush=True)
for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
    signal.signal(sig, note)
print("started", flush=True)
with open(sys.argv[1]) as gate:
    gate.read()
print("bye", flush=True)
sys.exit(3)
"""

# Ignores SIGINT, notes each SIGTERM on a line of its own, and ends with 3
# once its gate, the FIFO argv[1], is opened and written to.
DEAF = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, lambda sig, frame: print("SIGTERM", flush=True))
print("started", flush=True)
with open(sys.argv[1]) as gate:
    gate.read()
print("bye", flush=True)
sys.exit(3)
"""

# Reads the terminal line by line and says what it read: "end" ends it with
# 0, and after "die" SIGINT is at its default action; until then it only
# notes SIGINT.
READING = r"""
import signal, sys
signal.signal(signal.SIGINT, lambda sig, frame: print("SIGINT", flush=True))
print("started", flush=True)
while True:
    line = sys.stdin.readline().strip()
    print("read", line, flush=True)
    if line == "end":
        sys.exit(0)
    if line == "die":
        signal.signal(signal.SIGINT, signal.SIG_DFL)
"""


class Interrupt(ProcwardTestCase):
    def start(self, *args, terminal=True, before=(), around=(), ignored=()):
        """Starts BEFORE setsid --ctty AROUND procward --foreground ARGS:
        the leader of a new session whose controlling terminal is a new
        pseudo-terminal, its standard input; standard output goes to a file.
        Without a terminal, procward is started as it is, its standard input
        /dev/null. The signals IGNORED are ignored from the start."""
        # Files of their own for each run: one a failed case leaves running
        # must not write into the next case's.
        self.runs = getattr(self, "runs", 0) + 1
        self.out = self.path("stdout.%d" % self.runs)
        self.supervisor_pidfile = self.path("supervisor.%d.pid" % self.runs)
        self.child_pidfile = self.path("child.%d.pid" % self.runs)
        argv = [PROCWARD, "--foreground", "-P", self.supervisor_pidfile, "-p", self.child_pidfile, *args]
        stdin = subprocess.DEVNULL
        if terminal:
            self.master, stdin = os.openpty()
            self.addCleanup(os.close, self.master)
            argv = [*before, "setsid", "--ctty", *around, *argv]
        with open(self.out, "wb") as out:
            run = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.PIPE, env=self.env,
                                   cwd=self.dir, preexec_fn=lambda: [signal.signal(sig, signal.SIG_IGN)
                                                                     for sig in ignored])
        if terminal:
            os.close(stdin)
        self.addCleanup(self.end, run)
        return run

    def end(self, run):
        """Kills what the test started, if it still runs, without waiting
        for the processes below it: the clean-up finds them by their mark."""
        if run.poll() is None:
            run.kill()
            run.wait()
        run.stderr.close()

    def lines(self):
        return (read_file(self.out) or b"").splitlines()

    def wait_lines(self, *expected):
        wait_for(lambda: self.lines() == list(expected), what="the lines %r" % (expected,))

    def finish(self, run):
        _, err = run.communicate(timeout=DEADLINE)
        return run.returncode, err

    def foreground_group(self):
        return os.tcgetpgrp(self.master)

    def assert_pidfiles_removed(self):
        self.assertFalse(os.path.exists(self.supervisor_pidfile))
        self.assertFalse(os.path.exists(self.child_pidfile))

    def test_ctrl_c_stops_and_the_child_gets_nothing_more_from_procward(self):
        # The child shares the supervisor's group: the terminal signals both.
        cases = [
            ((), INTERRUPT, signal.SIGINT, True, 3),
            (("-r", "--forward-signals"), INTERRUPT, signal.SIGINT, True, 3),
            (("-r",), QUIT, signal.SIGQUIT, True, 3),
            (("-r", "--stop-timeout", "1"), INTERRUPT, signal.SIGINT, False, -signal.SIGKILL),
        ]
        for i, (options, key, sig, released, status) in enumerate(cases):
            with self.subTest(options=options, key=key):
                gate = self.path("gate.%d" % i)
                os.mkfifo(gate)
                run = self.start(*options, sys.executable, "-c", NOTING, gate)
                self.wait_lines(b"started")
                wait_signal_taken(run.pid, sig, lambda: os.write(self.master, key))
                self.wait_lines(b"started", sig.name.encode())
                self.assertIsNone(run.poll(), "the stop waits for the child")
                if released:
                    release(gate)
                returncode, err = self.finish(run)
                self.assertEqual(returncode, status, err)
                self.assertEqual(self.lines(), [b"started", sig.name.encode()] + [b"bye"] * released)
                if not released:
                    self.assertIn(b"did not stop within 1 s, sent SIGKILL", err)
                self.assert_pidfiles_removed()

    def test_a_child_that_ignores_ctrl_c_gets_sigterm_at_the_next_request_once(self):
        # (options, the second and third requests): SIGTERM to the
        # supervisor, or the key again. The first SIGTERM of the stop goes
        # to the child; the third request adds nothing.
        requests = {"SIGTERM": (signal.SIGTERM, lambda run: os.kill(run.pid, signal.SIGTERM)),
                    "Ctrl-C": (signal.SIGINT, lambda run: os.write(self.master, INTERRUPT))}
        cases = [
            ((), "SIGTERM", "Ctrl-C"),
            (("-r",), "Ctrl-C", "SIGTERM"),
            (("-r", "--kill-group"), "SIGTERM", "SIGTERM"),
        ]
        for i, (options, second, third) in enumerate(cases):
            with self.subTest(options=options, second=second, third=third):
                gate = self.path("deaf.%d" % i)
                os.mkfifo(gate)
                run = self.start(*options, sys.executable, "-c", DEAF, gate)
                self.wait_lines(b"started")
                # With --kill-group the key reaches the child's group alone:
                # the supervisor learns nothing, and a SIGTERM is a stop.
                if "--kill-group" not in options:
                    wait_signal_taken(run.pid, signal.SIGINT, lambda: os.write(self.master, INTERRUPT))
                    self.assertEqual(self.lines(), [b"started"])
                for request in (second, third):
                    sig, send = requests[request]
                    wait_signal_taken(run.pid, sig, lambda: send(run))
                    self.wait_lines(b"started", b"SIGTERM")
                release(gate)
                returncode, err = self.finish(run)
                self.assertEqual((returncode, err), (3, b""))
                self.assertEqual(self.lines(), [b"started", b"SIGTERM", b"bye"])
                self.assert_pidfiles_removed()

    def test_stop_timeout_counts_from_the_interrupt(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        run = self.start("--stop-timeout", "2", sys.executable, "-c", DEAF, gate)
        self.wait_lines(b"started")
        sent = []

        def press():
            sent.append(time.monotonic())
            os.write(self.master, INTERRUPT)
        wait_signal_taken(run.pid, signal.SIGINT, press)
        began = sent[0]
        wait_for(lambda: time.monotonic() > began + 1, what="a second")
        run.send_signal(signal.SIGTERM)
        returncode, err = self.finish(run)
        took = time.monotonic() - began
        self.assertEqual(returncode, -signal.SIGKILL, err)
        self.assertGreaterEqual(took, 2)
        self.assertLess(took, 3, "the SIGKILL is due 2 s after the interrupt, not after the SIGTERM")
        self.assertEqual(self.lines(), [b"started", b"SIGTERM"])

    def test_ctrl_c_in_the_restart_wait_ends_by_sigint(self):
        run = self.start("-R", "1000", "sh", "-c", "echo started; exit 3")
        self.wait_lines(b"started")
        wait_for(lambda: read_file(self.child_pidfile) == b"" and waits_in_event_queue(run.pid),
                 what="the restart wait")
        os.write(self.master, INTERRUPT)
        returncode, err = self.finish(run)
        self.assertEqual((returncode, err), (-signal.SIGINT, b""))
        self.assert_pidfiles_removed()

    def test_sigint_and_sigquit_sent_with_kill_stop_as_sigterm_does(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig.name):
                gate = self.path("gate.%d" % sig)
                os.mkfifo(gate)
                run = self.start("-r", sys.executable, "-c", NOTING, gate, terminal=False)
                self.wait_lines(b"started")
                run.send_signal(sig)
                self.wait_lines(b"started", b"SIGTERM")
                release(gate)
                returncode, err = self.finish(run)
                self.assertEqual(returncode, 3, err)
                self.assertEqual(self.lines(), [b"started", b"SIGTERM", b"bye"])
                self.assert_pidfiles_removed()
        # Started with SIGINT ignored, as a shell starts a job in the
        # background: it stays ignored, and the child's end is followed by a
        # restart.
        with self.subTest(ignored="SIGINT"):
            gate = self.path("gate.ignored")
            os.mkfifo(gate)
            run = self.start("-r", sys.executable, "-c", NOTING, gate, terminal=False, ignored=(signal.SIGINT,))
            self.wait_lines(b"started")
            run.send_signal(signal.SIGINT)
            release(gate)
            self.wait_lines(b"started", b"bye", b"started")
            run.send_signal(signal.SIGQUIT)
            self.wait_lines(b"started", b"bye", b"started", b"SIGTERM")
            release(gate)
            returncode, err = self.finish(run)
            self.assertEqual(returncode, 3, err)
            self.assert_pidfiles_removed()

    def test_sigint_sent_with_kill_is_forwarded_and_ctrl_c_still_stops(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        run = self.start("-r", "--forward-signals", sys.executable, "-c", NOTING, gate)
        self.wait_lines(b"started")
        run.send_signal(signal.SIGINT)
        self.wait_lines(b"started", b"SIGINT")
        wait_signal_taken(run.pid, signal.SIGINT, lambda: os.write(self.master, INTERRUPT))
        self.wait_lines(b"started", b"SIGINT", b"SIGINT")
        release(gate)
        returncode, err = self.finish(run)
        self.assertEqual(returncode, 3, err)
        self.assertEqual(self.lines(), [b"started", b"SIGINT", b"SIGINT", b"bye"])
        self.assert_pidfiles_removed()

    def test_with_kill_group_the_command_has_the_terminal_and_ctrl_c_to_itself(self):
        # A shell leads the session and reads the terminal once procward has
        # ended: it can only if procward gave the terminal back.
        after = '"$@"; echo "status $?"; read line; echo "after $line"'
        run = self.start("-R", "2", "--kill-group", sys.executable, "-c", READING,
                         around=("sh", "-c", after, "sh"))
        supervisor = wait_for(lambda: read_pid(self.supervisor_pidfile), what="the supervisor pidfile")
        first = wait_for(lambda: read_pid(self.child_pidfile), what="the first child")
        self.wait_lines(b"started")
        self.assertEqual(self.foreground_group(), first)
        os.write(self.master, b"one\n")
        self.wait_lines(b"started", b"read one")
        # Only the command hears Ctrl-C: it goes on, and so does the supervisor.
        os.write(self.master, INTERRUPT)
        self.wait_lines(b"started", b"read one", b"SIGINT")
        os.write(self.master, b"end\n")
        wait_for(lambda: self.foreground_group() == os.getpgid(supervisor), what="the terminal given back for the wait")
        second = wait_for(lambda: read_pid(self.child_pidfile) not in (None, first) and read_pid(self.child_pidfile),
                          what="the second child")
        self.wait_lines(b"started", b"read one", b"SIGINT", b"read end", b"started")
        self.assertEqual(self.foreground_group(), second)
        os.write(self.master, b"die\n")
        self.wait_lines(b"started", b"read one", b"SIGINT", b"read end", b"started", b"read die")
        # Ended by Ctrl-C, the command is not restarted.
        os.write(self.master, INTERRUPT)
        wait_for(lambda: self.lines()[-1:] == [b"status %d" % (128 + signal.SIGINT)], what="the supervisor's end")
        self.assert_pidfiles_removed()
        os.write(self.master, b"back\n")
        returncode, err = self.finish(run)
        self.assertEqual((returncode, err), (0, b""))
        self.assertEqual(self.lines()[-1], b"after back")

    def test_with_kill_group_the_terminal_is_handed_over_whatever_standard_input_is(self):
        # With standard input redirected, the terminal is found as the
        # controlling one.
        cases = [("standard input the terminal", ()),
                 ("standard input /dev/null", ("sh", "-c", 'exec "$@" </dev/null', "sh"))]
        for what, around in cases:
            with self.subTest(what):
                run = self.start("--kill-group", "sleep", "1000", around=around)
                child = wait_for(lambda: read_pid(self.child_pidfile), what="the child")
                wait_for(lambda: self.foreground_group() == child, what="the terminal handed to the child's group")
                self.assertEqual(os.readlink("/proc/%d/fd/0" % run.pid).startswith("/dev/pts/"), not around)
                run.send_signal(signal.SIGTERM)
                returncode, err = self.finish(run)
                self.assertEqual((returncode, err), (-signal.SIGTERM, b""))
                self.assert_pidfiles_removed()

    def test_as_pid_1_of_a_namespace_ctrl_c_stops(self):
        if os.geteuid() != 0:
            self.skipTest("a PID namespace needs root")
        for options in ((), ("--kill-group",)):
            with self.subTest(options=options):
                run = self.start("-r", *options, sys.executable, "-c", READING,
                                 before=("unshare", "--pid", "--fork", "--mount-proc"))
                self.wait_lines(b"started")
                (supervisor,) = [pid for pid in process_tree(run.pid)
                                 if os.readlink("/proc/%d/exe" % pid) == os.path.realpath(PROCWARD)]
                with open("/proc/%d/status" % supervisor) as f:
                    namespaced = [line.split()[-1] for line in f if line.startswith("NSpid:")]
                if namespaced != ["1"]:
                    run.kill()
                    self.skipTest("no PID namespace here: %r" % self.finish(run)[1])
                os.write(self.master, b"die\n")
                self.wait_lines(b"started", b"read die")
                os.write(self.master, INTERRUPT)
                returncode, err = self.finish(run)
                self.assertEqual(returncode, 128 + signal.SIGINT, err)
                self.assertEqual(self.lines(), [b"started", b"read die"])
                self.assert_pidfiles_removed()

    def test_ctrl_c_that_reaches_the_supervisor_goes_on_to_the_childs_group(self):
        # As the first process of a PID namespace that its process group lies
        # outside, the supervisor cannot tell its group is in the foreground
        # and keeps the terminal: the key reaches it, not the child's group.
        if os.geteuid() != 0:
            self.skipTest("a PID namespace needs root")
        gate = self.path("gate")
        os.mkfifo(gate)
        run = self.start("-r", "--kill-group", sys.executable, "-c", NOTING, gate,
                         around=("unshare", "--pid", "--fork", "--mount-proc"))
        self.wait_lines(b"started")
        (supervisor,) = [pid for pid in process_tree(run.pid)
                         if os.readlink("/proc/%d/exe" % pid) == os.path.realpath(PROCWARD)]
        wait_signal_taken(supervisor, signal.SIGINT, lambda: os.write(self.master, INTERRUPT))
        self.wait_lines(b"started", b"SIGINT")
        release(gate)
        returncode, err = self.finish(run)
        self.assertEqual(returncode, 3, err)
        self.assertEqual(self.lines(), [b"started", b"SIGINT", b"bye"])
        self.assert_pidfiles_removed()


if __name__ == "__main__":
    unittest.main()
