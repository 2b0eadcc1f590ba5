"""Stopping for sure through the built binary: the stop timeout, the child's
own process group, and signals passed on to the child."""

import os
import signal
import subprocess
import sys
import time
import unittest

from support import (DEADLINE, PROCWARD, REPORT, ProcwardTestCase, alive, become_subreaper, cmdline, every_process,
                     parse_report, process_state, read_file, read_pid, status_of, wait_exit, wait_for, wait_gone)


def setUpModule():
    become_subreaper()


FORWARDED = ("INT", "QUIT", "USR1", "USR2", "WINCH", "HUP")

# Reports each passed-on signal it gets and stays.
TRAPS = "".join("trap 'echo got %s' %s; " % (name, name) for name in FORWARDED) + \
    "echo ready; while :; do sleep 0.05; done"

# A child that leaves a background process behind, its pid in $0; that one
# ignores SIGTERM when $1 says so.
WITH_BACKGROUND = ('(if [ "$1" = stays ]; then trap "" TERM; fi; exec sleep 100) & echo $! > "$0"; '
                   'echo ready; while :; do sleep 0.05; done')


# A helper that ignores SIGTERM and keeps forking a successor and ending, so
# that at every instant one process of it runs under another pid.
FORK_CHAIN = ("import os, signal, sys, time\n"
              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
              "print('chain', flush=True)\n"
              "while True:\n"
              "    time.sleep(0.001)\n"
              "    if os.fork() > 0:\n"
              "        os._exit(0)\n")

# The same for argv[2] seconds, and then it ends. In the file argv[1] it
# names its group first, and the last member says when it ends.
ENDING_CHAIN = ("import os, signal, sys, time\n"
                "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                "notes = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
                "os.write(notes, b'group %d\\n' % os.getpgrp())\n"
                "end = time.monotonic() + float(sys.argv[2])\n"
                "while time.monotonic() < end:\n"
                "    time.sleep(0.001)\n"
                "    if os.fork() > 0:\n"
                "        os._exit(0)\n"
                "os.write(notes, b'end\\n')\n")


def running_in_group(pgid):
    """The pids of the running (not zombie) processes of group pgid."""
    return [pid for pid, fields in every_process().items() if fields[0] not in ("Z", "X") and int(fields[2]) == pgid]


def reports(path):
    """The lines of the TRAPS child's reports: a shell of the group may add
    its own lines when a signal ends its sleep."""
    return [line for line in (read_file(path) or b"").splitlines() if line.startswith(b"got ")]


def context_switches(pid):
    status = status_of(pid)
    return int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])


def settled(pid):
    """No switch over a short while: the start of the cycle is over."""
    before = context_switches(pid)
    time.sleep(0.2)
    return context_switches(pid) == before


class StopTimeout(ProcwardTestCase):
    def test_a_child_that_stays_is_killed_after_the_timeout(self):
        out, err = self.path("out"), self.path("err")
        with open(err, "wb") as f:
            supervisor = self.supervise("--stop-timeout", "2", "-r", "-o", out, "sh", "-c",
                                        'trap "echo term" TERM; echo ready; while :; do sleep 0.05; done', stderr=f)
        child = self.child()
        wait_for(lambda: read_file(out) == b"ready\n")
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        wait_for(lambda: b"term\n" in read_file(out), what="the child to take the SIGTERM")
        time.sleep(max(0.0, started + 1 - time.monotonic()))
        os.kill(supervisor, signal.SIGTERM)  # the first deadline stands
        wait_gone(child)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 2.0)
        self.assertLess(took, 3.0)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(err), b"procward: child %d did not stop within 2 s, sent SIGKILL\n" % child)
        self.assertEqual(read_file(out), b"ready\nterm\n", "no restart after the stop")

    def test_a_child_that_ends_in_time_gets_nothing_more(self):
        out, err = self.path("out"), self.path("err")
        with open(err, "wb") as f:
            supervisor = self.supervise("--stop-timeout", "1", "-o", out, "sh", "-c",
                                        'trap "sleep 0.5; echo bye; exit 0" TERM; echo ready; '
                                        'while :; do sleep 0.05; done', stderr=f)
        wait_for(lambda: read_file(out) == b"ready\n")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"ready\nbye\n")
        self.assertEqual(read_file(err), b"")


class KillGroup(ProcwardTestCase):
    def test_a_stop_reaches_background_processes_only_with_kill_group(self):
        cases = [((), "", True, False), (("--kill-group",), "", False, False),
                 (("--kill-group", "--stop-timeout", "1"), "stays", False, True)]
        for options, background_mode, survives, killed in cases:
            with self.subTest(options=options, background=background_mode):
                out, err, background_pidfile = self.path("out"), self.path("err"), self.path("background")
                for path in (out, background_pidfile):
                    if os.path.exists(path):
                        os.unlink(path)
                with open(err, "wb") as f:
                    supervisor = self.supervise(*options, "-o", out, "sh", "-c", WITH_BACKGROUND,
                                                background_pidfile, background_mode, stderr=f)
                child = self.child()
                wait_for(lambda: read_file(out) == b"ready\n")
                background = read_pid(background_pidfile)
                # Its trap is set once it runs sleep: a stop before then
                # would end it at once, as if the trap were not heeded.
                wait_for(lambda: cmdline(background).startswith(b"sleep\0"), what="the background sleep")
                self.assertEqual(os.getpgid(background), os.getpgid(child))
                self.assertEqual(os.getpgid(child) == child, bool(options))
                started = time.monotonic()
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)
                self.assertEqual(alive(background), survives)
                if killed:
                    self.assertGreaterEqual(time.monotonic() - started, 1.0, "SIGKILL only after the timeout")
                    self.assertEqual(read_file(err),
                                     b"procward: child %d did not stop within 1 s, sent SIGKILL\n" % child)
                else:
                    self.assertEqual(read_file(err), b"")
                if survives:
                    os.kill(background, signal.SIGKILL)

    def test_what_the_child_leaves_behind_is_stopped_before_the_next_run(self):
        out, err, gone, ran = self.path("out"), self.path("err"), self.path("gone"), self.path("ran")
        trapped = self.path("trapped")
        os.mkfifo(trapped)
        # The first run leaves a process on the pipe that takes a second to
        # end on SIGTERM, and ends once that process has set its trap (the
        # FIFO's open waits for both ends); the second run stays past the
        # stop timeout, which must have been taken off with that process.
        script = ('if [ -e "$1" ]; then echo second; exec sleep 100; fi; : > "$1"; echo first; '
                  '(trap "sleep 1; date +%s.%N > \\"$0\\"; exit 0" TERM; echo > "$2"; '
                  'while :; do sleep 0.05; done) & read ok < "$2"; exit 0')
        with open(err, "wb") as f:
            supervisor = self.supervise("-r", "--kill-group", "--stop-timeout", "3", "-o", out, "sh", "-c", script,
                                        gone, ran, trapped, stderr=f)
        # The background shell may report its sleep ended by SIGTERM.
        wait_for(lambda: b"second\n" in read_file(out), what="the second run")
        started_again = time.time()
        second = self.child()
        background_gone = float(read_file(gone))
        self.assertGreaterEqual(started_again - background_gone, 1.0, "one delay after the group is gone")
        time.sleep(max(0.0, background_gone + 3.5 - time.time()))
        self.assertTrue(alive(second), "the stop timer of the first run is gone with its group")
        self.assertEqual(read_file(err), b"")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


class StopsEnd(ProcwardTestCase):
    def test_a_stopped_child_is_continued_to_take_its_sigterm(self):
        for options in ((), ("--kill-group",)):
            with self.subTest(options=options):
                out = self.path("out")
                supervisor = self.supervise("-f", *options, "-o", out, "sleep", "1000")
                child = self.child()
                os.kill(child, signal.SIGSTOP)
                wait_for(lambda: process_state(child) == "T", what="the child stopped")
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)
                wait_gone(child)

    def test_the_end_of_a_group_is_seen_whoever_the_parent_of_its_last_process(self):
        runs = self.path("runs")
        # What the child leaves of its group at 0.5 s is a sleep whose parent
        # has left the group for a session of its own: its end comes to no
        # SIGCHLD of the supervisor, and it stays a zombie of that parent.
        script = ('date +%s.%N >> "$0"; sh -c "sleep 2 & exec setsid sleep 8 >/dev/null 2>&1" & sleep 0.5')
        supervisor = self.supervise("-r", "--kill-group", "-o", self.path("out"), "sh", "-c", script, runs)
        wait_for(lambda: len((read_file(runs) or b"").split()) >= 2, what="the second run")
        first, second = (float(t) for t in read_file(runs).split()[:2])
        # 0.5 s of the run, the leftover's end on its SIGTERM, seen within
        # 0.1 s, then the delay of 1 s.
        self.assertLess(second - first, 2.5)
        wait_for(lambda: read_pid(self.child_pidfile), what="the second run's pid")
        time.sleep(0.7)  # the second run has ended and its leftover is awaited
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertLess(time.monotonic() - started, 1.0)

    def test_a_group_that_forks_in_a_loop_is_killed_before_the_stop_ends(self):
        err = self.path("err")
        with open(err, "wb") as f:
            supervisor = self.supervise("--kill-group", "--stop-timeout", "2", "-o", self.path("out"), "sh", "-c",
                                        '"$0" -c "$1" & echo ready; exec sleep 1000', sys.executable, FORK_CHAIN,
                                        stderr=f)
        child = self.child()
        wait_for(lambda: b"chain\n" in read_file(self.path("out")), what="the helper to ignore SIGTERM")
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertGreaterEqual(time.monotonic() - started, 2.0, "the helper ignores SIGTERM: only SIGKILL ends it")
        self.assertEqual(running_in_group(child), [])
        self.assertEqual(read_file(err), b"procward: child %d did not stop within 2 s, sent SIGKILL\n" % child)

    def test_a_group_of_successors_that_ends_by_itself_is_never_left_stopped(self):
        # The child ends at once and leaves the chain, which its SIGTERM does
        # not end: the supervisor watches the group until the chain ends.
        notes = self.path("notes")
        open(notes, "w").close()
        supervisor = self.supervise("--kill-group", "-o", self.path("out"), sys.executable, "-c", ENDING_CHAIN,
                                    notes, "2")
        group = int(wait_for(lambda: (read_file(notes) or b"").split(b"\n", 1)[0].split()[1:],
                             what="the chain's group")[0])
        began, stopped_since = time.monotonic(), {}
        while alive(supervisor):
            now = time.monotonic()
            members = {pid: fields[0] for pid, fields in every_process().items() if int(fields[2]) == group}
            stopped_since = {pid: stopped_since.get(pid, now) for pid, state in members.items() if state == "T"}
            held = [pid for pid, since in stopped_since.items() if now - since > 1.0]
            self.assertEqual(held, [], "members of the group left stopped")
            self.assertLess(now - began, DEADLINE, "the supervisor outlives the chain")
            time.sleep(0.01)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(running_in_group(group), [])
        self.assertEqual(read_file(notes).splitlines()[1:], [b"end"], "the chain ran to its end")

    def test_a_restart_never_starts_beside_what_a_run_left_forking(self):
        runs = self.path("runs")
        supervisor = self.supervise("-r", "--kill-group", "--stop-timeout", "1", "-o", self.path("out"), "sh", "-c",
                                    'echo $$ >> "$2"; "$0" -c "$1" & sleep 0.3', sys.executable, FORK_CHAIN, runs,
                                    stderr=subprocess.DEVNULL)
        wait_for(lambda: len((read_file(runs) or b"").split()) >= 2, what="the second run")
        first = int(read_file(runs).split()[0])
        self.assertEqual(running_in_group(first), [])
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


class ForwardSignals(ProcwardTestCase):
    def test_each_signal_reaches_the_child_and_the_supervisor_stays(self):
        for options in ((), ("--kill-group",)):
            with self.subTest(options=options):
                out = self.path("out%d" % len(options))
                supervisor = self.supervise("--forward-signals", *options, "-o", out, "sh", "-c", TRAPS)
                wait_for(lambda: read_file(out) == b"ready\n")
                expected = []
                for name in FORWARDED:
                    os.kill(supervisor, getattr(signal, "SIG" + name))
                    expected.append(b"got " + name.encode())
                    wait_for(lambda: reports(out) == expected, what="the child's report of " + name)
                    self.assertTrue(alive(supervisor))
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)

    def test_they_reach_a_child_that_is_being_stopped(self):
        # The child takes the stop's SIGTERM and ends only on a SIGUSR1.
        script = ("trap 'echo got TERM' TERM; trap 'echo got USR1; exit 0' USR1; echo ready; "
                  "while :; do sleep 0.05; done")
        for options in ((), ("--kill-group",)):
            with self.subTest(options=options):
                out, err = self.path("out%d" % len(options)), self.path("err%d" % len(options))
                with open(err, "wb") as f:
                    supervisor = self.supervise("--forward-signals", *options, "-o", out, "sh", "-c", script,
                                                stderr=f)
                wait_for(lambda: read_file(out) == b"ready\n")
                os.kill(supervisor, signal.SIGTERM)
                wait_for(lambda: reports(out) == [b"got TERM"], what="the child to take the SIGTERM")
                os.kill(supervisor, signal.SIGUSR1)
                wait_for(lambda: reports(out) == [b"got TERM", b"got USR1"], what="the child to take the SIGUSR1")
                self.assert_ended_cleanly(supervisor)
                self.assertEqual(read_file(err), b"")

    def test_they_reach_the_first_run_before_it_is_ready(self):
        # The command is ready only once the supervisor's SIGUSR1 reached it.
        script = "trap 'echo got USR1; echo ready >&3' USR1; echo waiting; while :; do sleep 0.05; done"
        for options in ((), ("--kill-group",)):
            with self.subTest(options=options):
                out, pidfile = self.path("out%d" % len(options)), self.path("supervisor%d.pid" % len(options))
                child_pidfile = self.path("child%d.pid" % len(options))
                with open(self.path("err"), "wb") as err:
                    run = subprocess.Popen([PROCWARD, "-P", pidfile, "-p", child_pidfile, "--forward-signals",
                                            "--ready=fd:3", *options, "-o", out, "sh", "-c", script],
                                           env=self.env, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=err,
                                           stderr=err)
                supervisor = wait_for(lambda: read_pid(pidfile), what="the supervisor pidfile")
                self.supervisors = getattr(self, "supervisors", set()) | {(supervisor, None)}
                wait_for(lambda: read_file(out) == b"waiting\n", what="the command's trap")
                self.assertIsNone(run.poll(), "not ready yet")
                os.kill(supervisor, signal.SIGUSR1)
                wait_for(lambda: reports(out) == [b"got USR1"], what="the child's report of USR1")
                self.assertEqual((run.wait(timeout=DEADLINE), read_file(self.path("err"))), (0, b""))
                os.kill(supervisor, signal.SIGTERM)
                self.assertEqual(wait_exit(supervisor), 1)
                self.assertFalse(os.path.exists(pidfile))
                self.assertFalse(os.path.exists(child_pidfile))

    def test_sighup_with_reopen_is_not_passed_on(self):
        out = self.path("out")
        supervisor = self.supervise("--forward-signals", "-H", "-o", out, "sh", "-c", TRAPS)
        wait_for(lambda: read_file(out) == b"ready\n")
        os.rename(out, out + ".1")
        os.kill(supervisor, signal.SIGHUP)
        wait_for(lambda: os.path.exists(out), what="the reopened file")
        os.kill(supervisor, signal.SIGUSR1)
        wait_for(lambda: read_file(out) == b"got USR1\n", what="a forwarded signal after the reopen")
        self.assertEqual(read_file(out + ".1"), b"ready\n")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_the_restart_wait_drops_them(self):
        out = self.path("out")
        supervisor = self.supervise("--forward-signals", "-R", "60", "-o", out, "sh", "-c", "echo run")
        # The child pidfile is empty before the first run too.
        wait_for(lambda: read_file(out) == b"run\n" and read_file(self.child_pidfile) == b"", what="the restart wait")
        for name in FORWARDED:
            os.kill(supervisor, getattr(signal, "SIG" + name))
        # Taken after the others: had one of them ended the supervisor, its
        # status would say so.
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"run\n")

    def test_a_signal_without_a_handler_ends_the_child_and_a_restart_follows(self):
        out = self.path("out")
        supervisor = self.supervise("--forward-signals", "-r", "-o", out, "sh", "-c", "echo run; exec sleep 100")
        first = self.child()
        wait_for(lambda: read_file(out) == b"run\n")
        os.kill(supervisor, signal.SIGUSR2)
        wait_gone(first)
        wait_for(lambda: read_file(out) == b"run\nrun\n", what="the restart")
        self.assertTrue(alive(supervisor))
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


class WithAllThree(ProcwardTestCase):
    OPTIONS = ("--stop-timeout", "5", "--kill-group", "--forward-signals")

    def test_the_command_starts_with_the_signal_state_procward_was_started_with(self):
        out = self.path("out")

        def odd_start():
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        supervisor = self.supervise(*self.OPTIONS, "-o", out, REPORT, preexec_fn=odd_start)
        self.assert_ended_cleanly(supervisor)
        report = parse_report(read_file(out))
        self.assertEqual(int(report["SigBlk"], 16), 1 << (signal.SIGUSR1 - 1))
        self.assertEqual(int(report["SigIgn"], 16), 1 << (signal.SIGQUIT - 1))
        self.assertEqual(report["pgid"], report["pid"], "the command leads a group of its own")

    def test_an_idle_supervisor_never_wakes(self):
        cases = [("a child sleeping", ("sleep", "1000")), ("the restart wait", ("-R", "1000", "true"))]
        for label, tail in cases:
            with self.subTest(label):
                supervisor = self.supervise(*self.OPTIONS, *tail)
                wait_for(lambda: read_file(self.child_pidfile) == b"" if tail[0] == "-R" else
                         read_pid(self.child_pidfile), what="the supervisor to settle")
                wait_for(lambda: status_of(supervisor)["State"].startswith("S") and settled(supervisor),
                         what="the supervisor asleep")
                before = context_switches(supervisor)
                time.sleep(2)
                self.assertEqual(context_switches(supervisor) - before, 0)
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)


if __name__ == "__main__":
    unittest.main()
