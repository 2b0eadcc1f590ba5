"""Restarts and the wait between them, through the built binary."""

import os
import signal
import subprocess
import time
import unittest

from support import (PROCWARD, ProcwardTestCase, alive, become_subreaper, read_file, read_pid, status_of,
                     waits_in_event_queue, wait_exit, wait_for, wait_signal_taken)


def context_switches(pid):
    status = status_of(pid)
    return int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])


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


# Appends its start to "$0" and ends as the numbered line of "$1" for its
# run says: "exit N", "kill" (SIGKILL to itself) or "sleep S; exit N".
BY_RUN = ('date +%s.%N >> "$0"; n=$(wc -l < "$0"); what=$(sed -n "${n}p" "$1"); '
          'case "$what" in kill) kill -KILL $$;; *) eval "$what";; esac')


class RestartPolicy(ProcwardTestCase):
    def write_plan(self, lines):
        plan = self.path("plan")
        with open(plan, "w") as f:
            f.write("\n".join(lines) + "\n")
        return plan

    def policy_run(self, options, plan, runs, **kw):
        """Starts a supervisor whose runs end as the lines of plan say,
        waits for `runs` starts and returns the supervisor and the stamps."""
        out = self.path("stamps")
        supervisor = self.supervise(*options, "sh", "-c", BY_RUN, out, self.write_plan(plan), **kw)
        wait_for(lambda: len(stamps(out)) >= runs, timeout=60, what="%d runs" % runs)
        return supervisor, out

    def test_backoff_doubles_to_its_cap_and_a_stable_run_resets_it(self):
        err = self.path("err")
        with open(err, "wb") as f:
            supervisor, out = self.policy_run(
                ("-r", "--restart-backoff", "4", "--restart-stable", "2"),
                ["exit 1", "exit 1", "exit 1", "exit 1", "sleep 2.2; exit 1", "exit 1", "exec sleep 100"], 7,
                stderr=f)
        runs = stamps(out)
        gaps = [later - earlier for earlier, later in zip(runs, runs[1:])]
        # 1, 2, 4, capped at 4; the run of 2.2 s is stable: 1 after it, and
        # the next quick run starts the doubling again.
        expected = [1, 2, 4, 4, 2.2 + 1, 1]
        for gap, want in zip(gaps, expected):
            self.assertGreaterEqual(gap, want - 0.01)
            self.assertLess(gap, want + 0.6, (gaps, expected))
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(err), b"procward: restarting in 2 s after exit status 1\n"
                                         b"procward: restarting in 4 s after exit status 1\n"
                                         b"procward: restarting in 4 s after exit status 1\n")

    def test_a_long_backoff_wait_is_asleep_and_ends_at_once_on_sigterm(self):
        supervisor, out = self.policy_run(("-r", "--restart-backoff", "60", "-R", "4"),
                                          ["exit 1", "exit 1", "exit 1"], 2, stderr=subprocess.DEVNULL)
        # In the wait of 8 s after the second run.
        wait_for(lambda: read_file(self.child_pidfile) == b"", what="the restart wait")
        wait_for(lambda: waits_in_event_queue(supervisor), what="the supervisor asleep")
        before = context_switches(supervisor)
        time.sleep(1)
        self.assertEqual(context_switches(supervisor), before)
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(len(stamps(out)), 2)

    def test_restart_on_says_when_to_stop(self):
        cases = [
            ("failure", ["exit 1", "kill", "exit 0"], 3, b"exit status 0 (--restart-on=failure)"),
            ("abnormal", ["kill", "exit 1"], 2, b"exit status 1 (--restart-on=abnormal)"),
        ]
        for when, plan, runs, why in cases:
            with self.subTest(when=when, plan=plan):
                for name in ("stamps", "err"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                with open(self.path("err"), "wb") as f:
                    supervisor, out = self.policy_run(("--restart-on", when), plan, runs, stderr=f)
                self.assert_ended_cleanly(supervisor)
                self.assertEqual(len(stamps(out)), runs)
                self.assertEqual(read_file(self.path("err")), b"procward: not restarting: " + why + b"\n")

    def test_in_the_foreground_a_give_up_ends_with_the_childs_status(self):
        result = self.procward("--foreground", "--restart-on", "failure", "sh", "-c", BY_RUN, self.path("stamps"),
                               self.write_plan(["exit 1", "exit 0"]))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(len(stamps(self.path("stamps"))), 2)
        self.assertEqual(result.stderr, b"procward: not restarting: exit status 0 (--restart-on=failure)\n")

    def test_a_spent_window_ends_at_once(self):
        err = self.path("err")
        with open(err, "wb") as f:
            supervisor, out = self.policy_run(("-r", "-C", "2", "--restart-window", "60"),
                                              ["exit 3", "exit 3", "exit 3", "exit 3"], 3, stderr=f)
        self.assertEqual(wait_exit(supervisor), 1)
        ended = time.time()
        runs = stamps(out)
        self.assertEqual(len(runs), 3, "the first run and two restarts within the window")
        self.assertLess(ended - runs[-1], 0.9, "no last wait")
        self.assertRegex(read_file(err), rb"^procward: not restarting: 2 restarts within 60 s; "
                                         rb"last run: exit status 3 after 0\.\d s\n$")


if __name__ == "__main__":
    unittest.main()
