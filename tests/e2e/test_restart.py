"""Restarts and the wait between them, through the built binary."""

import os
import signal
import subprocess
import time
import unittest

from support import (PROCWARD, ProcwardTestCase, alive, become_subreaper, read_file, read_pid, wait_exit, wait_for,
                     wait_signal_taken)


def setUpModule():
    become_subreaper()


def stamps(path):
    data = read_file(path) or b""
    return [float(line) for line in data.split()]


STAMP = 'date +%s.%N >> "$0"'


class Restart(ProcwardTestCase):
    def test_restart_count_bounds_the_runs(self):
        out = self.path("stamps")
        supervisor = self.start_supervisor("-r", "-C", "2", "sh", "-c", STAMP, out)
        self.assertEqual(wait_exit(supervisor, timeout=30), 1)
        ended = time.time()
        runs = stamps(out)
        self.assertEqual(len(runs), 3, "-C 2: the first run and two restarts")
        for earlier, later in zip(runs, runs[1:]):
            self.assertGreaterEqual(later - earlier, 1.0)
        self.assertGreaterEqual(ended - runs[-1], 0.95, "one more delay after the last run")
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))

    def test_count_zero_runs_once(self):
        out = self.path("stamps")
        supervisor = self.start_supervisor("-r", "-C", "0", "sh", "-c", STAMP, out)
        self.assertEqual(wait_exit(supervisor, timeout=30), 1)
        self.assertEqual(len(stamps(out)), 1)

    def test_count_without_restart_ends_after_the_first_run(self):
        out = self.path("stamps")
        supervisor = self.start_supervisor("-C", "3", "sh", "-c", STAMP, out)
        self.assertEqual(wait_exit(supervisor), 1)
        self.assertEqual(len(stamps(out)), 1)

    def test_delay_is_never_cut_short(self):
        out = self.path("stamps")
        supervisor = self.start_supervisor("-R", "2", "-C", "1", "sh", "-c", STAMP, out)
        self.assertEqual(wait_exit(supervisor, timeout=30), 1)
        first, second = stamps(out)
        self.assertGreaterEqual(second - first, 2.0)
        self.assertLess(second - first, 8.0)

    def test_forwarded_signals_do_not_cut_the_delay_short(self):
        out = self.path("stamps")
        child_pidfile = self.path("child.pid")
        supervisor = self.start_supervisor("-r", "-R", "3", "--forward-signals", "-p", child_pidfile,
                                           "sh", "-c", STAMP, out)
        # The child stamps after its pid is written: an empty pidfile then
        # is the wait's.
        wait_for(lambda: stamps(out) and read_file(child_pidfile) == b"", what="the restart wait")
        for _ in range(3):
            wait_signal_taken(supervisor, signal.SIGUSR1, lambda: os.kill(supervisor, signal.SIGUSR1))
        wait_for(lambda: len(stamps(out)) >= 2, what="the restart")
        first, second = stamps(out)[:2]
        self.assertGreaterEqual(second - first, 3.0)
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)

    def test_child_pidfile_is_empty_while_waiting_and_sigterm_ends_the_wait(self):
        out = self.path("stamps")
        child_pidfile = self.path("child.pid")
        supervisor = self.start_supervisor("-R", "60", "-p", child_pidfile, "sh", "-c", STAMP, out)
        wait_for(lambda: stamps(out), what="the first run")
        wait_for(lambda: read_file(child_pidfile) == b"", what="the emptied child pidfile")
        self.assertEqual(read_pid(self.path("supervisor.pid")), supervisor)
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)
        self.assertLess(time.monotonic() - started, 5, "SIGTERM does not wait for the timer")
        self.assertFalse(os.path.exists(child_pidfile))
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))
        self.assertEqual(len(stamps(out)), 1)

    def test_sighup_and_sigchld_during_the_wait(self):
        out = self.path("out.log")
        child_pidfile = self.path("child.pid")
        supervisor = self.start_supervisor("-H", "-R", "60", "-p", child_pidfile, "-o", out, "sh", "-c", "echo run")
        wait_for(lambda: read_file(out) == b"run\n")
        wait_for(lambda: read_file(child_pidfile) == b"", what="the end of the cycle")
        for _ in range(3):
            os.rename(out, out + ".old")
            os.kill(supervisor, signal.SIGHUP)
            wait_for(lambda: os.path.exists(out), what="the reopened file")
        os.kill(supervisor, signal.SIGCHLD)
        time.sleep(0.2)
        self.assertTrue(alive(supervisor))
        self.assertEqual(read_file(out), b"", "no restart before the delay")
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)

    def test_stop_during_a_cycle_ends_without_a_delay(self):
        out = self.path("out")
        child_pidfile = self.path("child.pid")
        supervisor = self.start_supervisor("-R", "60", "-p", child_pidfile, "-o", out, "sh", "-c",
                                           "echo up; exec sleep 60")
        wait_for(lambda: read_file(out) == b"up\n")
        child = wait_for(lambda: read_pid(child_pidfile))
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(alive(child))


    @unittest.skipUnless(os.geteuid() == 0, "needs root to start procward as nobody")
    def test_fork_failure_goes_through_the_restart_wait(self):
        # Root is not held to RLIMIT_NPROC, so the supervisor runs as nobody
        # and its limit is lowered while it runs.
        as_nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        home = self.path("nobody")
        os.mkdir(home)
        os.chown(home, 65534, 65534)
        out = os.path.join(home, "out")
        with open(self.path("stderr"), "wb") as err:
            supervisor = self.start_supervisor("-R", "1", "-o", out, "sh", "-c", "echo run", stderr=err,
                                               pidfile=os.path.join(home, "s.pid"),
                                               prefix=as_nobody, binary=self.copy_for_everyone(PROCWARD))
        wait_for(lambda: read_file(out) == b"run\n")
        # As nobody: root here may lack the capability to change another
        # user's limits, and the hard limit stays so the soft one can return.
        with open("/proc/%d/limits" % supervisor) as f:
            soft = next(line.split()[3] for line in f if line.startswith("Max processes"))
        subprocess.run([*as_nobody, "prlimit", "--pid", str(supervisor), "--nproc=1:"], check=True)
        wait_for(lambda: b"procward: fork: Resource temporarily unavailable\n" in read_file(self.path("stderr")),
                 what="the fork warning")
        self.assertTrue(alive(supervisor))
        subprocess.run([*as_nobody, "prlimit", "--pid", str(supervisor), "--nproc=%s:" % soft], check=True)
        wait_for(lambda: read_file(out).count(b"run\n") >= 2, what="a run after forks work again")
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)


if __name__ == "__main__":
    unittest.main()
