"""procward --query against supervisors and commands run by the built binary:
the state an init script's status action reports, and the key=value line."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from namespace import NamespaceUnavailable, mount, private_mounts, run_forked
from support import (PROCWARD, ProcwardTestCase, become_subreaper, process_state, read_file, read_pid, start_time,
                     wait_exit, wait_for, wait_gone)

CLK_TCK = os.sysconf("SC_CLK_TCK")
AS_NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def setUpModule():
    become_subreaper()


def seconds_up(pid):
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - start_time(pid) / CLK_TCK


class Query(ProcwardTestCase):
    def query(self, *args, **kw):
        """(status, standard output, standard error) of a query, the
        pidfiles given relative to the test's directory."""
        result = self.procward("--query", *args, **kw)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def assert_up(self, reported, pid):
        self.assertLessEqual(abs(int(reported) - seconds_up(pid)), 1.01, "the uptime of %d" % pid)

    def test_running_between_restarts_and_down(self):
        supervisor = self.supervise("-R", "60", "sleep", "60")
        child = self.child()
        cases = [
            (("-P", "supervisor.pid", "-p", "child.pid"), r"supervisor=(\d+) supervisor_up=(\d+) child=(\d+) child_up=(\d+)",
             (supervisor, child)),
            (("-P", "supervisor.pid"), r"supervisor=(\d+) supervisor_up=(\d+)", (supervisor,)),
            (("-p", "child.pid"), r"child=(\d+) child_up=(\d+)", (child,)),
        ]
        for args, fields, pids in cases:
            with self.subTest(args=args):
                status, out, err = self.query(*args)
                self.assertEqual((status, err), (0, ""))
                match = re.fullmatch("state=running " + fields + "\n", out)
                self.assertIsNotNone(match, out)
                for i, pid in enumerate(pids):
                    self.assertEqual(int(match[2 * i + 1]), pid)
                    self.assert_up(match[2 * i + 2], pid)

        # The wait between runs: the child pidfile is empty and still held.
        os.kill(child, signal.SIGKILL)
        wait_for(lambda: read_file(self.child_pidfile) == b"", what="the wait between runs")
        status, out, err = self.query("-P", "supervisor.pid", "-p", "child.pid")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^state=running supervisor=%d supervisor_up=\d+ child=none\n$" % supervisor)
        self.assertEqual(self.query("-p", "child.pid"), (0, "state=running child=none\n", ""))

        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        for args in (("-P", "supervisor.pid", "-p", "child.pid"), ("-P", "supervisor.pid"), ("-p", "child.pid")):
            self.assertEqual(self.query(*args), (3, "state=down\n", ""), args)

    def test_a_pid_that_is_no_longer_the_supervisors_running_child_is_none(self):
        def reused(supervisor, child):
            # The file names a live process whose parent is not the supervisor.
            with open(self.child_pidfile, "w") as f:
                f.write("%d\n" % os.getpid())

        def unreaped(supervisor, child):
            # The child has ended, and its stopped parent has not reaped it.
            os.kill(supervisor, signal.SIGSTOP)
            wait_for(lambda: process_state(supervisor) == "T", what="the supervisor to stop")
            os.kill(child, signal.SIGKILL)
            wait_for(lambda: process_state(child) == "Z", what="the child to be a zombie")

        for what, make in (("a reused pid", reused), ("a child not yet reaped", unreaped)):
            with self.subTest(what):
                supervisor = self.supervise("sleep", "60")
                make(supervisor, self.child())
                status, out, err = self.query("-P", "supervisor.pid", "-p", "child.pid")
                os.kill(supervisor, signal.SIGCONT)
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, r"^state=running supervisor=%d supervisor_up=\d+ child=none\n$" % supervisor)

    def test_stale_after_a_sigkill_of_the_supervisor(self):
        supervisor = self.supervise("sleep", "60")
        child = self.child()
        os.kill(supervisor, signal.SIGKILL)
        self.assertEqual(wait_exit(supervisor), -signal.SIGKILL)
        # The child lives on, orphaned; both files stay, and nobody holds them.
        self.assertEqual(read_pid(self.child_pidfile), child)
        for args in (("-P", "supervisor.pid", "-p", "child.pid"), ("-P", "supervisor.pid"), ("-p", "child.pid")):
            self.assertEqual(self.query(*args), (1, "state=stale\n", ""), args)

    def test_a_file_nobody_holds_is_stale_whatever_it_says(self):
        cases = [
            ("the pid of a process that runs", b"%d\n" % os.getpid()),
            ("the pid of a process that has ended", b"%d\n" % self.ended_pid()),
            ("nothing", b""),
            ("junk", b"not a pid\n"),
        ]
        for what, content in cases:
            with self.subTest(what):
                with open(self.path("supervisor.pid"), "wb") as f:
                    f.write(content)
                self.assertEqual(self.query("-P", "supervisor.pid"), (1, "state=stale\n", ""))

    def ended_pid(self):
        process = subprocess.Popen(["true"])
        process.wait()
        return process.pid

    def test_what_cannot_be_told_is_unknown(self):
        os.mkdir(self.path("a-directory"))
        os.symlink("elsewhere.pid", self.path("a-link"))
        open(self.path("a-file"), "w").close()
        cases = [
            ("a-directory", "procward: a-directory: not a regular file\n"),
            ("a-link", "procward: a-link: not a regular file\n"),
            ("a-file/supervisor.pid", "procward: a-file/supervisor.pid: Not a directory\n"),
        ]
        for path, message in cases:
            with self.subTest(path):
                self.assertEqual(self.query("-P", path), (4, "state=unknown\n", message))

    def test_usage_faults_end_with_status_4(self):
        cases = [
            ("--query",),
            ("--query", "-P", "supervisor.pid", "sleep", "1"),
            ("--query", "-P", "supervisor.pid", "--bogus"),
            ("--query", "-P"),
            ("-r", "--query", "-P", "supervisor.pid"),
            ("--query=yes", "-P", "supervisor.pid"),
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.procward(*args)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"usage: procward", result.stderr)
        self.assertFalse(os.path.exists(self.path("supervisor.pid")), "a query creates nothing")

    def test_exec_only_the_command_holds_the_lock(self):
        self.assertEqual(self.procward("-x", "-p", "command.pid", "sleep", "60").returncode, 0)
        command = wait_for(lambda: read_pid(self.path("command.pid")), what="the command's pidfile")
        status, out, err = self.query("-x", "-p", "command.pid")
        self.assertEqual((status, err), (0, ""))
        match = re.fullmatch(r"state=running command=(\d+) command_up=(\d+)\n", out)
        self.assertIsNotNone(match, out)
        self.assertEqual(int(match[1]), command)
        self.assert_up(match[2], command)
        os.kill(command, signal.SIGKILL)
        wait_gone(command)
        self.assertEqual(self.query("-x", "-p", "command.pid"), (1, "state=stale\n", ""),
                         "nothing removes the file of a command that ended")

    def test_exec_only_a_command_that_closes_its_descriptors_reads_as_stale(self):
        closing = "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd<&-\"; done; exec sleep 60"
        self.assertEqual(self.procward("-x", "-p", "command.pid", "sh", "-c", closing).returncode, 0)
        command = wait_for(lambda: read_pid(self.path("command.pid")), what="the command's pidfile")
        wait_for(lambda: "sleep" in (read_file("/proc/%d/comm" % command) or b"").decode(), what="the exec")
        self.assertEqual(self.query("-x", "-p", "command.pid"), (1, "state=stale\n", ""))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to own the pidfiles and to become nobody")
    def test_an_ordinary_user_against_root_pidfiles(self):
        binary = self.copy_for_everyone(PROCWARD)
        as_nobody = dict(prefix=AS_NOBODY, binary=binary)
        supervisor = self.supervise("-R", "60", "sleep", "60")
        child = self.child()
        for name in ("supervisor.pid", "child.pid"):
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(self.path(name)).st_uid, 0)
        self.assertEqual(self.query("-P", "supervisor.pid", "-p", "child.pid", **as_nobody),
                         (0, "state=running supervisor=unknown child=unknown\n", ""))
        self.assertEqual(self.query("-P", "supervisor.pid", **as_nobody),
                         (0, "state=running supervisor=unknown\n", ""))
        # An empty file is told by its size.
        os.kill(child, signal.SIGKILL)
        wait_for(lambda: read_file(self.child_pidfile) == b"", what="the wait between runs")
        self.assertEqual(self.query("-P", "supervisor.pid", "-p", "child.pid", **as_nobody),
                         (0, "state=running supervisor=unknown child=none\n", ""))
        os.kill(supervisor, signal.SIGKILL)
        self.assertEqual(wait_exit(supervisor), -signal.SIGKILL)
        self.assertEqual(self.query("-P", "supervisor.pid", "-p", "child.pid", **as_nobody), (1, "state=stale\n", ""))
        os.unlink(self.path("supervisor.pid"))
        self.assertEqual(self.query("-P", "supervisor.pid", "-p", "child.pid", **as_nobody), (3, "state=down\n", ""))
        # A folder nobody may search: nothing can be told.
        os.mkdir(self.path("closed"), 0o700)
        self.assertEqual(self.query("-P", "closed/supervisor.pid", **as_nobody),
                         (4, "state=unknown\n", "procward: closed/supervisor.pid: Permission denied\n"))

    @unittest.skipUnless(os.geteuid() == 0, "a pid namespace needs root")
    def test_in_a_pid_namespace_of_its_own(self):
        # There /proc/locks leaves out a lock whose taker, the invoking
        # procward, it cannot see.
        unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
        if shutil.which("unshare") is None or subprocess.run([*unshare, "true"], capture_output=True).returncode:
            self.skipTest("no pid namespace can be made here")
        script = """
            "$1" -P supervisor.pid -p child.pid sleep 60 || exit 10
            i=0
            while ! [ -s supervisor.pid ] || ! [ -s child.pid ]; do
                i=$((i + 1)); [ $i -gt 1000 ] && exit 11; sleep 0.01
            done
            echo "supervisor=$(cat supervisor.pid) child=$(cat child.pid)"
            "$1" --query -P supervisor.pid -p child.pid; echo "status=$?"
            "$1" --query -p child.pid; echo "status=$?"
        """
        result = subprocess.run([*unshare, "sh", "-c", script, "sh", PROCWARD], cwd=self.dir, env=self.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        pids, both, both_status, child_only, child_status = result.stdout.splitlines()
        supervisor, child = re.fullmatch(r"supervisor=(\d+) child=(\d+)", pids).groups()
        self.assertRegex(both, r"^state=running supervisor=%s supervisor_up=\d+ child=%s child_up=\d+$"
                         % (supervisor, child))
        self.assertRegex(child_only, r"^state=running child=%s child_up=\d+$" % child)
        self.assertEqual((both_status, child_status), ("status=0", "status=0"))

    @unittest.skipUnless(os.geteuid() == 0, "mounting an overlay needs root")
    def test_on_an_overlay_whose_layers_lie_on_two_file_systems(self):
        # stat() there gives the device of the upper layer's file system,
        # /proc/locks that of the overlay.
        def scenario():
            private_mounts()
            for name in ("lower", "upper", "work", "merged"):
                os.mkdir(self.path(name))
            mount("tmpfs", self.path("lower"), "tmpfs", 0, "mode=755")
            try:
                mount("overlay", self.path("merged"), "overlay", 0, "lowerdir=%s,upperdir=%s,workdir=%s"
                      % (self.path("lower"), self.path("upper"), self.path("work")))
            except OSError as e:
                raise NamespaceUnavailable(str(e))
            os.chmod(self.path("merged"), 0o755)
            pidfile = os.path.join(self.path("merged"), "supervisor.pid")
            self.assertEqual(self.procward("-P", pidfile, "sleep", "60").returncode, 0)
            supervisor = wait_for(lambda: read_pid(pidfile), what="the supervisor pidfile")
            try:
                named = os.stat(pidfile).st_dev
                with open("/proc/self/mountinfo") as f:
                    (kept,) = [line.split()[2] for line in f if line.split()[4] == self.path("merged")]
                queries = [self.query("-P", pidfile)]
                if shutil.which("setpriv"):
                    queries.append(self.query("-P", pidfile, prefix=AS_NOBODY, binary=self.copy_for_everyone(PROCWARD)))
                return supervisor, "%d:%d" % (os.major(named), os.minor(named)), kept, queries
            finally:
                os.kill(supervisor, signal.SIGKILL)

        supervisor, named, kept, queries = run_forked(self, scenario)
        if named == kept:
            self.skipTest("stat() gives the overlay's own device here")
        self.assertRegex(queries[0][1], r"^state=running supervisor=%d supervisor_up=\d+\n$" % supervisor)
        self.assertEqual(queries[0][0], 0)
        for query in queries[1:]:
            self.assertEqual(query, [0, "state=running supervisor=unknown\n", ""])

    def test_starts_beside_queries_never_fail(self):
        # A query never takes the lock, so a start that comes at the same
        # instant is never refused. Each start takes over the files a
        # supervisor killed before it left, as after a crash, and runs in
        # the foreground, so one ends before the next begins.
        rounds = 1000
        dead = self.ended_pid()
        querying = subprocess.Popen(
            ["sh", "-c", 'while ! [ -e stop ]; do "$1" --query -P supervisor.pid -p child.pid >/dev/null; '
                         'echo $?; done', "sh", PROCWARD],
            cwd=self.dir, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            failed = []
            for i in range(rounds):
                for name in ("supervisor.pid", "child.pid"):
                    with open(self.path(name), "w") as f:
                        f.write("%d\n" % dead)
                result = subprocess.run([PROCWARD, "--foreground", "-P", "supervisor.pid", "-p", "child.pid", "true"],
                                        cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
                if result.returncode != 0:
                    failed.append((i, result.returncode, result.stderr))
        finally:
            open(self.path("stop"), "w").close()
            out, err = querying.communicate(timeout=60)
        self.assertEqual(failed, [])
        self.assertEqual(err, "")
        statuses = [int(s) for s in out.split()]
        self.assertGreater(len(statuses), rounds // 10, "the queries ran beside the starts")
        self.assertIn(0, statuses, "some queries met a supervisor")
        self.assertIn(1, statuses, "some queries met the files it takes over")
        self.assertLessEqual(set(statuses), {0, 1, 3})

if __name__ == "__main__":
    unittest.main()
