"""--foreground through the built binary: the invoking process is the
supervisor, under a plain parent and as PID 1 of a PID namespace, and it
ends with the last child's status."""

import os
import resource
import signal
import subprocess
import unittest

from support import (DEADLINE, PROCWARD, ProcwardTestCase, alive, cmdline, comm, every_process, read_file, read_pid,
                     release, wait_for)


def process_tree(top):
    """Pids and state letters of every descendant of top, zombies included."""
    processes = every_process()
    found, frontier = {}, {top}
    while frontier:
        frontier = {pid for pid, fields in processes.items() if int(fields[1]) in frontier and pid not in found}
        found.update({pid: processes[pid][0] for pid in frontier})
    return found


def children(parent):
    """Pids and state letters of the processes whose parent is parent."""
    return {pid: fields[0] for pid, fields in every_process().items() if int(fields[1]) == parent}


def executable(pid):
    """The program the process runs, or None once it has ended (a zombie
    too): the first run's processes come and go while the tree is looked at."""
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except FileNotFoundError:
        return None


class Foreground(ProcwardTestCase):
    def start(self, *args, prefix=()):
        """Starts procward --foreground ARGS with its standard output in a
        file of the test's; the process is the supervisor itself."""
        self.out = self.path("stdout")
        with open(self.out, "wb") as out:
            run = subprocess.Popen([*prefix, PROCWARD, "--foreground", *args], stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.PIPE, env=self.env, cwd=self.dir)
        self.addCleanup(self.kill_tree, run)
        return run

    def kill_tree(self, run):
        """Kills what run started and then run: under a prefix such as
        unshare, procward is a descendant that would outlive run's end."""
        if run.poll() is not None:
            return
        for pid in process_tree(run.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        run.kill()
        run.wait()

    def finish(self, run):
        _, err = run.communicate(timeout=DEADLINE)
        return run.returncode, err

    def test_the_invoker_supervises_and_ends_with_the_childs_status(self):
        gate = self.path("gate")
        # Each says "started" once it is ready for the stop: its trap set.
        # A child's death by a signal is procward's own (Popen's -N).
        cases = [
            ("echo started; exit 5", None, 5),
            ("echo started; kill -KILL $$", None, -signal.SIGKILL),
            ("echo started; exec sleep 1000", signal.SIGTERM, -signal.SIGTERM),
            ("trap 'exit 7' TERM; echo started; sleep 1000 & wait", signal.SIGTERM, 7),
        ]
        for script, stop, status in cases:
            with self.subTest(script=script):
                os.mkfifo(gate)
                pidfile = self.path("supervisor.pid")
                run = self.start("-P", pidfile, "-p", self.path("child.pid"),
                                 "sh", "-c", 'read go < "$0"; ' + script, gate)
                self.assertEqual(wait_for(lambda: read_pid(pidfile), what="supervisor pidfile"), run.pid)
                release(gate)
                if stop is not None:
                    wait_for(lambda: read_file(self.out) == b"started\n", what="the child's output")
                    run.send_signal(stop)
                returncode, err = self.finish(run)
                self.assertEqual(returncode, status, err)
                self.assertEqual(read_file(self.out), b"started\n")
                self.assertFalse(os.path.exists(pidfile))
                self.assertFalse(os.path.exists(self.path("child.pid")))
                os.unlink(gate)

    def test_a_childs_death_by_a_signal_is_procwards_own_without_a_core_file(self):
        # Core files allowed to procward, none to the child: a core file, or
        # a death that says it dumped one, would be procward's.
        def cores_allowed():
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        if resource.getrlimit(resource.RLIMIT_CORE)[1] == 0:
            self.skipTest("core files are not allowed here")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGSEGV, signal.SIGKILL):
            with self.subTest(sig=sig.name):
                run = subprocess.Popen([PROCWARD, "--foreground", "sh", "-c", 'ulimit -c 0; kill -%d $$' % sig],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=self.env, cwd=self.dir, preexec_fn=cores_allowed)
                _, status = os.waitpid(run.pid, 0)
                run.returncode = 0
                err = run.stderr.read()
                run.stderr.close()
                self.assertTrue(os.WIFSIGNALED(status), (status, err))
                self.assertEqual(os.WTERMSIG(status), sig)
                self.assertFalse(os.WCOREDUMP(status), "procward dumped a core")
                self.assertEqual([name for name in os.listdir(self.dir) if name.startswith("core")], [])
                # What a shell makes of it: 128 + N, as of the child itself.
                shell = subprocess.run(["sh", "-c", '"$0" --foreground sh -c "kill -$1 \\$\\$"; echo "status $?"',
                                        PROCWARD, str(int(sig))], capture_output=True, env=self.env, cwd=self.dir,
                                       timeout=DEADLINE)
                self.assertEqual(shell.stdout, b"status %d\n" % (128 + sig), shell.stderr)

    def test_restarts_end_with_the_last_childs_status(self):
        script = 'n=$(cat count 2>/dev/null || echo 0); echo $((n + 1)) > count; echo run $n; exit $((40 + n))'
        returncode, err = self.finish(self.start("-r", "-C", "2", "sh", "-c", script))
        self.assertEqual(returncode, 42, err)
        self.assertEqual(read_file(self.out), b"run 0\nrun 1\nrun 2\n")

    def test_a_stop_while_no_child_runs_ends_by_its_own_signal(self):
        # The run before the stop ended on its own (3, SIGKILL): a service
        # manager told that status would count its own stop as a failure.
        unshare = ("unshare", "--pid", "--fork", "--mount-proc")
        cases = [
            ("exit 3", signal.SIGTERM, (), -signal.SIGTERM),
            ("kill -KILL $$", signal.SIGTERM, (), -signal.SIGTERM),
            # Sent with kill(2) it is a stop as SIGTERM is, and ends by itself.
            ("exit 3", signal.SIGINT, (), -signal.SIGINT),
            ("exit 3", signal.SIGTERM, unshare, 128 + signal.SIGTERM),
        ]
        for script, stop, prefix, status in cases:
            with self.subTest(script=script, stop=stop.name, prefix=prefix):
                if prefix and os.geteuid() != 0:
                    self.skipTest("a PID namespace needs root")
                pidfile = self.path("supervisor.pid")
                run = self.start("-R", "1000", "-P", pidfile, "-p", self.path("child.pid"),
                                 "sh", "-c", "echo started; " + script, prefix=prefix)
                supervisor = run.pid if not prefix else wait_for(
                    lambda: [pid for pid in process_tree(run.pid) if executable(pid) == os.path.realpath(PROCWARD)],
                    what="procward under unshare")[0]
                wait_for(lambda: read_file(self.out) == b"started\n" and not children(supervisor)
                         and read_file(self.path("child.pid")) == b"", what="the restart wait")
                os.kill(supervisor, stop)
                returncode, err = self.finish(run)
                self.assertEqual((returncode, err), (status, b""))
                self.assertFalse(os.path.exists(pidfile))
                self.assertFalse(os.path.exists(self.path("child.pid")))

    def test_start_up_failures_keep_their_statuses(self):
        returncode, err = self.finish(self.start("-P", self.path("no/such/dir/s.pid"), "true"))
        self.assertEqual(returncode, 2)
        self.assertTrue(err.startswith(b"procward: ppidfile ``"), err)
        returncode, err = self.finish(self.start("-m", "9", "true"))
        self.assertEqual((returncode, err), (6, b"procward: unrecognized listening mask: too large\n"))

    def test_change_dir_and_close_fds_still_apply(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        run = self.start("-c", "-f", "-o", self.path("out.log"), "sh", "-c", 'read go < "$0"; pwd', gate)
        wait_for(lambda: os.readlink("/proc/%d/cwd" % run.pid) == "/", what="the change to /")
        self.assertEqual(os.getsid(run.pid), os.getsid(0), "no new session")
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (run.pid, fd)), "/dev/null")
        release(gate)
        returncode, err = self.finish(run)
        self.assertEqual((returncode, err), (0, b""))
        self.assertEqual(read_file(self.path("out.log")), b"/\n")

    def test_as_pid_1_it_reaps_what_is_handed_to_it(self):
        if os.geteuid() != 0:
            self.skipTest("a PID namespace needs root")
        # The first run leaves a short-lived orphan behind and ends; the
        # second stays until the stop.
        script = ('if [ -e first ]; then echo second; exec sleep 1000; fi; : > first; echo "first as $PPID"; '
                  'sleep 0.3 </dev/null >/dev/null 2>&1 & exit 3')
        run = self.start("-R", "4", "sh", "-c", script, prefix=("unshare", "--pid", "--fork", "--mount-proc"))
        wait_for(lambda: read_file(self.out), what="the first run")
        if read_file(self.out) != b"first as 1\n":
            self.kill_tree(run)
            self.skipTest("no PID namespace here: %r" % self.finish(run)[1])
        (supervisor,) = wait_for(lambda: [pid for pid in process_tree(run.pid) if
                                          executable(pid) == os.path.realpath(PROCWARD)],
                                 what="procward under unshare")
        # In the restart wait: the orphan came and went, and is no zombie.
        wait_for(lambda: not process_tree(supervisor) or b"second" in read_file(self.out),
                 what="the orphan to be reaped")
        self.assertNotIn(b"second", read_file(self.out), "the orphan was reaped only by the next run")
        wait_for(lambda: b"second\n" in read_file(self.out), what="the restart")
        os.kill(supervisor, signal.SIGTERM)
        returncode, err = self.finish(run)
        self.assertEqual(returncode, 128 + signal.SIGTERM, err)
        self.assertEqual(read_file(self.out), b"first as 1\nsecond\n")

    def test_orphans_are_reaped_while_the_child_runs(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        # The subshell ends at once and hands its background process to
        # whoever reaps orphans here; that one ends when the gate opens, while
        # the child stays.
        orphan_argv = ("sh", "-c", 'read go < "$0"', gate)
        script = '(exec "$@" &); echo started; exec sleep 1000'
        unshare = ("unshare", "--pid", "--fork", "--mount-proc")
        cases = [("as a subreaper", ("--kill-group",), ()), ("as PID 1", (), unshare)]
        for label, options, prefix in cases:
            with self.subTest(label):
                if prefix and os.geteuid() != 0:
                    self.skipTest("a PID namespace needs root")
                run = self.start(*options, "sh", "-c", script, "sh", *orphan_argv, prefix=prefix)
                wait_for(lambda: read_file(self.out) or run.poll() is not None, what="the child's output")
                if prefix and read_file(self.out) != b"started\n":
                    run.kill()
                    self.skipTest("no PID namespace here: %r" % self.finish(run)[1])
                supervisor = run.pid if not prefix else wait_for(
                    lambda: [pid for pid in children(run.pid) if comm(pid) == "procward"],
                    what="procward under unshare")[0]
                (orphan,) = wait_for(lambda: [pid for pid in children(supervisor) if
                                              cmdline(pid) == b"".join(a.encode() + b"\0" for a in orphan_argv)],
                                     what="the orphan handed to the supervisor")
                (child,) = set(children(supervisor)) - {orphan}
                release(gate)
                wait_for(lambda: orphan not in children(supervisor), what="the orphan to be reaped")
                self.assertNotIn("Z", children(supervisor).values())
                self.assertTrue(alive(child), "the child still runs")
                os.kill(supervisor, signal.SIGTERM)
                returncode, err = self.finish(run)
                # unshare(1) passes on the status of procward, which as PID 1
                # exits with 128 + N.
                self.assertEqual(returncode, 128 + signal.SIGTERM if prefix else -signal.SIGTERM, err)
                self.assertEqual(read_file(self.out), b"started\n")


if __name__ == "__main__":
    unittest.main()
