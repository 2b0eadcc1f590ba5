"""Exec-only mode and start-up, through the built binary: detach, pidfiles,
user switch, and the statuses of failures before the detach."""

import fcntl
import os
import pwd
import grp
import shutil
import signal
import stat
import subprocess
import time
import unittest

from support import (PROCWARD, REPORT, ProcwardTestCase, alive, parse_report, read_file, read_pid, release, wait_for,
                     wait_gone, wait_whole_lines)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class ExecOnly(ProcwardTestCase):
    def start_report(self, *args, seconds="30", out="report.txt"):
        """procward ARGS report SECONDS, the command's stdout in a file."""
        with open(self.path(out), "wb") as f:
            started = time.monotonic()
            result = self.procward(*args, REPORT, seconds, stdout=f)
            elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        report = wait_for(lambda: parse_report(read_file(self.path(out))).get("fds") is not None and
                          parse_report(read_file(self.path(out))), what="report")
        return report, elapsed

    def test_detached_command_holds_the_child_pidfile(self):
        pidfile = self.path("child.pid")
        report, elapsed = self.start_report("-x", "-p", pidfile)
        self.assertLess(elapsed, 5)
        pid = read_pid(pidfile)
        self.assertEqual(int(report["pid"]), pid, "the pidfile names the command itself")
        self.assertEqual(int(report["sid"]), pid, "the command leads a session of its own")
        self.assertTrue(alive(pid))
        self.assertEqual(os.stat(pidfile).st_mode & 0o777, 0o600)

        # Nothing of procward's but the lock reaches the command, and the lock
        # descriptor cannot write the file.
        fds = dict(entry.split(":", 1) for entry in report["fds"].split(";"))
        extra = {fd: target for fd, target in fds.items() if int(fd) > 2}
        self.assertEqual(list(extra.values()), [pidfile])
        (lock_fd,) = extra
        with open("/proc/%d/fdinfo/%s" % (pid, lock_fd)) as f:
            flags = int(f.read().split("flags:")[1].split()[0], 8)
        self.assertEqual(flags & os.O_ACCMODE, os.O_RDONLY)
        self.assertEqual(report["SigBlk"], "0000000000000000")
        self.assertEqual(report["SigIgn"], "0000000000000000")

        # A second instance with the same pidfile is refused while it runs.
        second = self.procward("-x", "-p", pidfile, "sleep", "30")
        self.assertEqual(second.returncode, 3)
        self.assertEqual(second.stderr, b"procward: process already running, pid: %d\n" % pid)

        # With no supervisor, nothing removes the pidfile when the command ends.
        os.kill(pid, signal.SIGTERM)
        wait_gone(pid)
        self.assertEqual(read_pid(pidfile), pid)
        again = self.procward("-x", "-p", pidfile, "true")
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_command_alone_opens_nothing(self):
        report, _ = self.start_report(seconds="0")
        fds = [entry.split(":", 1)[0] for entry in report["fds"].split(";")]
        self.assertEqual(sorted(fds), ["0", "1", "2"])

    def test_relative_paths_with_change_dir(self):
        report, _ = self.start_report("-c", "-x", "-p", "rel.pid", out="rel.txt")
        self.assertEqual(report["cwd"], "/")
        self.assertEqual(read_pid(self.path("rel.pid")), int(report["pid"]))

    def test_working_directory_kept_without_change_dir(self):
        self.env["PWD"] = self.dir
        with open(self.path("cwd.txt"), "wb") as f:
            result = subprocess.run([PROCWARD, REPORT, "0"], cwd=self.dir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = wait_for(lambda: parse_report(read_file(self.path("cwd.txt"))).get("fds") and
                          parse_report(read_file(self.path("cwd.txt"))))
        self.assertEqual(report["cwd"], self.dir)

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_user_switch(self):
        nobody = pwd.getpwnam("nobody")
        env = dict(self.env, USER="root", HOME="/root", SHELL="/bin/bash")
        report = self.copy_for_everyone(REPORT)
        with open(self.path("user.txt"), "wb") as f:
            os.chmod(self.path("user.txt"), 0o666)
            result = subprocess.run([PROCWARD, "-u", "nobody", report, "0"], cwd=self.dir,
                                    env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = wait_for(lambda: parse_report(read_file(self.path("user.txt"))).get("fds") and
                          parse_report(read_file(self.path("user.txt"))))
        uid, gid = nobody.pw_uid, nobody.pw_gid
        self.assertEqual(report["uid"], "%d,%d,%d" % (uid, uid, uid))
        self.assertEqual(report["gid"], "%d,%d,%d" % (gid, gid, gid))
        expected_groups = sorted({gid} | {g.gr_gid for g in grp.getgrall() if "nobody" in g.gr_mem})
        self.assertEqual(sorted(int(g) for g in report["groups"].split(",")), expected_groups)
        self.assertEqual(report["USER"], "nobody")
        self.assertEqual(report["HOME"], nobody.pw_dir)
        self.assertEqual(report["SHELL"], nobody.pw_shell or "/bin/sh")
        self.assertEqual(report["cwd"], self.dir, "the user switch does not change directory")
        self.assertEqual(report["CapEff"], "0000000000000000")

    def test_unknown_user_is_reported_before_the_detach(self):
        pidfile = self.path("child.pid")
        result = self.procward("-u", "no-such-user-here", "-x", "-p", pidfile, "true")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"procward: unknown user: no-such-user-here\n")
        self.assertFalse(os.path.exists(pidfile), "nothing is left behind")

    def test_missing_command_reports_after_the_detach(self):
        with open(self.path("err.txt"), "wb") as f:
            result = self.procward("/nonexistent/command", "arg", stderr=f)
        self.assertEqual(result.returncode, 0)
        line = wait_whole_lines(self.path("err.txt"), what="the report")
        self.assertEqual(line, b"procward: /nonexistent/command: No such file or directory\n")

    def test_closed_standard_descriptors_keep_the_lock(self):
        pidfile = self.path("child.pid")

        def close_standard():
            for fd in (0, 1, 2):
                os.close(fd)

        subprocess.run([PROCWARD, "-f", "-x", "-p", pidfile, "sleep", "30"], env=self.env,
                       preexec_fn=close_standard, timeout=30, check=True)
        pid = wait_for(lambda: read_pid(pidfile))
        second = self.procward("-x", "-p", pidfile, "true")
        self.assertEqual(second.returncode, 3, "the lock must survive the detach")
        self.assertEqual(second.stderr, b"procward: process already running, pid: %d\n" % pid)


class RelativeCommandPath(ProcwardTestCase):
    """-c changes to /, yet a command path with a slash names a file of the
    directory procward was started in."""

    def setUp(self):
        super().setUp()
        self.start = self.path("start")
        os.makedirs(os.path.join(self.start, "tools"))
        write_script(os.path.join(self.start, "run.sh"), 'echo "script in $(pwd)"\n')
        shutil.copy(shutil.which("sh"), os.path.join(self.start, "tools", "sh"))
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        write_script(os.path.join(bin_dir, "hello"), 'echo "hello from PATH in $(pwd)"\n')
        self.env["PATH"] = bin_dir + ":" + os.environ["PATH"]

    # (the command, what it writes)
    CASES = [
        (["./run.sh"], b"script in /\n"),
        (["tools/../run.sh"], b"script in /\n"),
        # The name the command is given stays as written.
        (["tools/sh", "-c", 'echo "$0 in $(pwd)"'], b"tools/sh in /\n"),
        (["./tools/sh", "-c", 'echo "$0 in $(pwd)"'], b"./tools/sh in /\n"),
        # A bare name is still looked up in PATH.
        (["hello"], b"hello from PATH in /\n"),
    ]

    def test_found_from_the_starting_directory_in_both_modes(self):
        for number, (command, expected) in enumerate(self.CASES):
            with self.subTest(command=command, mode="supervise"):
                out = self.path("supervised.%d" % number)
                result = self.procward("-c", "-o", out, *command, cwd=self.start)
                self.assertEqual(result.returncode, 0, result.stderr)
                wait_for(lambda: read_file(out) == expected, what="%r in %s" % (expected, out))
            with self.subTest(command=command, mode="exec-only"):
                out = self.path("exec-only.%d" % number)
                with open(out, "wb") as f:
                    result = self.procward("-c", *command, cwd=self.start, stdout=f)
                self.assertEqual(result.returncode, 0, result.stderr)
                wait_for(lambda: read_file(out) == expected, what="%r in %s" % (expected, out))

    def test_a_restart_finds_the_command_after_the_starting_directory_was_renamed(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        write_script(os.path.join(self.start, "wait.sh"), 'echo "run in $(pwd)"; read go < "$0.gate"\n')
        os.symlink(gate, os.path.join(self.start, "wait.sh.gate"))
        out = self.path("out")
        supervisor = self.start_supervisor("-c", "-r", "-o", out, "./wait.sh", cwd=self.start)
        wait_for(lambda: read_file(out) == b"run in /\n", what="the first run")
        os.rename(self.start, self.path("moved"))
        release(gate)
        wait_for(lambda: read_file(out) == b"run in /\n" * 2, what="the restart")
        os.kill(supervisor, signal.SIGTERM)
        wait_gone(supervisor)
        self.assertFalse(os.path.exists(self.path("supervisor.pid")))


class StartUpFailures(ProcwardTestCase):
    def test_statuses_and_messages(self):
        missing = self.path("no/such/dir")
        cases = [
            (["-x", "-p", missing + "/c.pid", "true"], 2,
             b"procward: pidfile ``%s/c.pid'': No such file or directory\n" % missing.encode()),
            (["-P", missing + "/s.pid", "true"], 2,
             b"procward: ppidfile ``%s/s.pid'': No such file or directory\n" % missing.encode()),
            (["-o", missing + "/out", "true"], 7, b"procward: open: No such file or directory\n"),
            ([], 1, None),
            (["-h"], 0, None),
            (["-m", "9", "true"], 6, b"procward: unrecognized listening mask: too large\n"),
            (["-x", "true"], 6, b"procward: -x is not allowed without -p\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.procward(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                if message is None:
                    self.assertTrue(result.stderr.startswith(b"usage: procward [-cfHrSx]"), result.stderr)
                    self.assertTrue(result.stderr.endswith(
                        b"  --help               -h         Show this help\n"
                        b"  --stop-timeout          <N>     Send SIGKILL if child outlives SIGTERM N sec\n"
                        b"  --kill-group                    Run child in own process group, signal group\n"
                        b"  --forward-signals               Pass INT QUIT USR1 USR2 WINCH HUP to child\n"
                        b"  --foreground                    Supervise in the foreground, exit as the child\n"
                        b"  --log-timestamps                Begin lines in file/stdout with the UTC time\n"
                        b"  --syslog-each-line              Send each line as a syslog message of its own\n"
                        b"  --syslog-level-prefix           Send lines that begin <N> at syslog priority N\n"
                        b"  --restart-on            <when>  Restart always, on failure or on a signal only\n"
                        b"  --restart-backoff       <max>   Double the delay after each quick end, to max\n"
                        b"  --restart-stable        <N>     A run of N sec resets the backoff (def. max)\n"
                        b"  --restart-window        <N>     Count the -C restarts of the last N sec only\n"
                        b"  --query                         Tell from -P/-p whether it runs (LSB status)\n"
                        b"  --rotate-size           <size>  Rotate -o before it grows past size (K, M, G)\n"
                        b"  --rotate-age            <N>     Rotate -o at each N-second period (UTC)\n"
                        b"  --rotate-keep           <N>     Keep the newest N rotated files (def. 10)\n"
                        b"  --ready                 <how>   Wait until ready (exec, fd:N, notify) or fail\n"
                        b"  --ready-timeout         <N>     Fail the start if not ready within N sec\n"))
                else:
                    self.assertEqual(result.stderr, message)

    def test_failed_supervisor_pidfile_removes_the_child_pidfile(self):
        child = self.path("child.pid")
        result = self.procward("-p", child, "-P", self.path("no/dir/s.pid"), "true")
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(child))

    def test_one_file_for_both_pidfiles_is_refused(self):
        os.mkdir(self.path("sub"))
        os.symlink(self.dir, self.path("here"))
        ran = self.path("ran")
        # (-P, -p): one file, spelt in two ways
        spellings = [("x.pid", "x.pid"), ("./x.pid", "x.pid"), (self.path("x.pid"), "x.pid"),
                     ("here/x.pid", "x.pid"), ("x.pid", "sub/../x.pid")]
        for supervisor_pidfile, child_pidfile in spellings:
            with self.subTest(supervisor_pidfile=supervisor_pidfile, child_pidfile=child_pidfile):
                result = self.procward("-P", supervisor_pidfile, "-p", child_pidfile, "touch", ran)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, b"procward: ppidfile ``%s'': the same file as the child pidfile\n"
                                 % supervisor_pidfile.encode())
                self.assertFalse(os.path.exists(self.path("x.pid")), "the pidfile it created is removed")
                self.assertFalse(os.path.exists(ran))

    def test_output_file_of_a_start_that_fails_is_removed_unless_it_was_there(self):
        held = self.path("held.pid")
        with open(held, "w") as f:
            f.write("%d\n" % os.getpid())
        lock = os.open(held, os.O_RDONLY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        missing = self.path("no/dir")
        ran = self.path("ran")
        # (what fails after the output file was opened, status)
        cases = [
            (["-p", missing + "/c.pid"], 2),
            (["-P", missing + "/s.pid"], 2),
            (["-p", held], 3),
            (["-p", "c.pid", "-P", held], 3),
            (["-P", "x.pid", "-p", "x.pid"], 2),
            (["-c", "-H", "-P", held], 3),
        ]
        for args, status in cases:
            for existed in (False, True):
                with self.subTest(args=args, existed=existed):
                    out = self.path("out")
                    if existed:
                        with open(out, "wb") as f:
                            f.write(b"kept\n")
                        os.chmod(out, 0o640)
                    result = self.procward("-o", "out", *args, "touch", ran)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if existed:
                        self.assertEqual(read_file(out), b"kept\n")
                        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
                        os.unlink(out)
                    else:
                        self.assertFalse(os.path.exists(out), "the output file it created is removed")
                    left = [name for name in os.listdir(self.dir) if not name.startswith("procward.")]
                    self.assertEqual(left, ["held.pid"], "nothing else is left behind")
                    self.assertFalse(os.path.exists(ran))

    def test_pidfile_symlink_is_refused(self):
        target = self.path("precious")
        with open(target, "w") as f:
            f.write("keep me\n")
        os.symlink(target, self.path("link.pid"))
        result = self.procward("-x", "-p", self.path("link.pid"), "true")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(b"procward: pidfile ``%s'': " % self.path("link.pid").encode()))
        self.assertEqual(read_file(target), b"keep me\n")

    def test_output_file_appended_never_truncated(self):
        out = self.path("out.log")
        with open(out, "w") as f:
            f.write("old line\n")
        os.chmod(out, 0o640)
        result = self.procward("-M", "600", "-o", out, "sh", "-c", "echo new line")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: read_file(out) == b"old line\nnew line\n", what="appended line")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640, "an existing file keeps its mode")


if __name__ == "__main__":
    unittest.main()
