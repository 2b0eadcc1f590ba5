"""Supervise mode through the built binary: the relay to each sink, signals,
rotation, the drain, and what the command inherits."""

import os
import signal
import stat
import subprocess
import time
import unittest

from support import (REPORT, ProcwardTestCase, alive, become_subreaper, cmdline, fd_targets, parse_report,
                     read_file, wait_exit, wait_for, wait_gone)


def setUpModule():
    become_subreaper()


class Supervise(ProcwardTestCase):
    def test_output_mask_selects_the_streams(self):
        script = "echo out; echo err >&2"
        cases = [("3", b"out\nerr\n", b""), ("1", b"out\n", b"err\n"), ("2", b"err\n", b"out\n"), ("0", b"", None)]
        for mask, in_file, elsewhere in cases:
            with self.subTest(mask=mask):
                out = self.path("out.%s" % mask)
                stray = self.path("stray.%s" % mask)
                with open(stray, "wb") as f:
                    supervisor = self.supervise("-m", mask, "-o", out, "sh", "-c", script, stdout=f, stderr=f)
                    self.assert_ended_cleanly(supervisor)
                # Lines may arrive in either order across the two streams.
                self.assertEqual(sorted(read_file(out).splitlines()), sorted(in_file.splitlines()))
                if elsewhere is not None:
                    self.assertEqual(read_file(stray), elsewhere)
                else:
                    self.assertEqual(sorted(read_file(stray).splitlines()), [b"err", b"out"])

    def test_standard_output_is_the_last_resort(self):
        with open(self.path("stdout"), "wb") as f:
            supervisor = self.supervise("sh", "-c", "echo one; echo two", stdout=f)
            self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(self.path("stdout")), b"one\ntwo\n")

        with open(self.path("closed"), "wb") as f:
            supervisor = self.supervise("-f", "sh", "-c", "echo dropped", stdout=f)
            self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(self.path("closed")), b"")

    def test_last_output_arrives_whole(self):
        out = self.path("out")
        lines = b"".join(b"line %05d %s\n" % (i, b"x" * 80) for i in range(2000))
        with open(self.path("lines"), "wb") as f:
            f.write(lines + b"no newline at the end")
        supervisor = self.supervise("-o", out, "cat", self.path("lines"))
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), lines + b"no newline at the end")

    def test_missing_command_is_relayed(self):
        out = self.path("out")
        supervisor = self.supervise("-o", out, "/nonexistent/command")
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"procward: /nonexistent/command: No such file or directory\n")

    def test_title_and_pidfiles_name_the_two_processes(self):
        supervisor = self.supervise("-t", "web server", "-o", self.path("out"), "sleep", "30")
        child = self.child()
        wait_for(lambda: cmdline(supervisor) == b"procward: web server[%d]\0" % child, what="title")
        ps = subprocess.run(["ps", "-o", "args=", "-p", str(supervisor)], capture_output=True, text=True)
        self.assertEqual(ps.stdout.strip(), "procward: web server[%d]" % child)
        comm = subprocess.run(["ps", "-o", "comm=", "-p", str(supervisor)], capture_output=True, text=True)
        self.assertEqual(comm.stdout.strip(), "procward")
        with open("/proc/%d/stat" % child) as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), supervisor)
        for pidfile in (self.path("supervisor.pid"), self.child_pidfile):
            self.assertEqual(stat.S_IMODE(os.stat(pidfile).st_mode), 0o600)
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        wait_gone(child)

    def test_sigterm_stops_the_child_and_relays_its_last_words(self):
        out = self.path("out")
        script = 'trap "echo bye; exit 0" TERM; echo ready; while :; do sleep 0.05; done'
        supervisor = self.supervise("-r", "-o", out, "sh", "-c", script)
        child = self.child()
        wait_for(lambda: read_file(out) == b"ready\n", what="ready")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"ready\nbye\n", "no restart after a stop")
        wait_gone(child)

    def test_child_that_ignores_sigterm_keeps_the_supervisor(self):
        out = self.path("out")
        supervisor = self.supervise("-o", out, "sh", "-c", 'trap "" TERM; echo ready; exec sleep 60')
        child = self.child()
        wait_for(lambda: read_file(out) == b"ready\n")
        os.kill(supervisor, signal.SIGTERM)
        os.kill(supervisor, signal.SIGTERM)
        # No stronger signal follows: both stay until the child is ended.
        time.sleep(1)
        self.assertTrue(alive(supervisor))
        self.assertTrue(alive(child))
        os.kill(child, signal.SIGKILL)
        self.assert_ended_cleanly(supervisor)

    def test_background_writer_is_relayed_and_does_not_block_a_stop(self):
        out = self.path("out")
        script = "(echo from-background; sleep 0.2; echo still-here; exec sleep 60) & echo parent-done"
        supervisor = self.supervise("-o", out, "sh", "-c", script)
        child = self.child()
        wait_gone(child)
        wait_for(lambda: b"still-here\n" in (read_file(out) or b""), what="the background writer's output")
        self.assertEqual(sorted(read_file(out).splitlines()), [b"from-background", b"parent-done", b"still-here"])
        self.assertTrue(alive(supervisor), "the drain waits for the last writer")
        started = time.monotonic()
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertLess(time.monotonic() - started, 5)

    def test_sigterm_before_the_drain_emits_the_partial_line(self):
        out = self.path("out")
        # The child ignores SIGTERM long enough for the stop to come first.
        script = 'trap "" TERM; printf "whole\\npartial"; (exec sleep 60) & sleep 0.5'
        supervisor = self.supervise("-o", out, "sh", "-c", script)
        child = self.child()
        wait_for(lambda: read_file(out) == b"whole\n")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"whole\npartial")

    def test_burst_then_silence_is_relayed_at_once(self):
        out = self.path("out")
        burst = b"".join(b"burst line %04d %s\n" % (i, b"y" * 60) for i in range(300))
        with open(self.path("burst"), "wb") as f:
            f.write(burst)
        supervisor = self.supervise("-o", out, "sh", "-c", 'cat "$0"; exec sleep 60', self.path("burst"))
        child = self.child()
        wait_for(lambda: read_file(out) == burst, what="the whole burst while the child is silent")
        self.assertTrue(alive(child))
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_vanished_stdout_reader_does_not_end_the_supervisor(self):
        reader, writer = os.pipe()
        supervisor = self.supervise("sh", "-c", "while :; do echo tick; sleep 0.01; done", stdout=writer)
        child = self.child()
        os.close(writer)
        wait_for(lambda: os.read(reader, 100), what="first output")
        os.close(reader)
        time.sleep(0.3)
        self.assertTrue(alive(supervisor), "SIGPIPE must not end the supervisor")
        self.assertTrue(alive(child))
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_command_inherits_only_what_procward_was_started_with(self):
        out = self.path("out")

        def odd_start():
            os.write(os.open("/proc/self/oom_score_adj", os.O_WRONLY), b"100")
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        supervisor = self.supervise("-S", "-s", "none", "-o", out, REPORT, preexec_fn=odd_start)
        self.assert_ended_cleanly(supervisor)  # the cycle ends although SIGCHLD was ignored at start
        report = parse_report(read_file(out))
        self.assertEqual(int(report["ppid"]), supervisor)
        self.assertEqual(int(report["SigBlk"], 16), 1 << (signal.SIGUSR1 - 1))
        self.assertEqual(int(report["SigIgn"], 16), (1 << (signal.SIGPIPE - 1)) | (1 << (signal.SIGCHLD - 1)))
        self.assertEqual(report["oom_score_adj"], "100")
        fds = dict(entry.split(":", 1) for entry in report["fds"].split(";"))
        self.assertEqual(sorted(fds), ["0", "1", "2"], report["fds"])
        self.assertTrue(fds["1"].startswith("pipe:") and fds["2"] == fds["1"], report["fds"])


class Rotation(ProcwardTestCase):
    WRITER = "i=0; while [ $i -lt 400 ]; do echo line $i; i=$((i+1)); sleep 0.005; done"

    def test_sighup_reopens_the_output_file(self):
        for relative in (False, True):
            with self.subTest(relative=relative):
                name = "rel.log" if relative else self.path("abs.log")
                out = self.path(os.path.basename(name))
                extra = ("-c",) if relative else ()
                supervisor = self.start_supervisor(*extra, "-H", "-M", "640", "-o", name, "sh", "-c", self.WRITER)
                wait_for(lambda: (read_file(out) or b"").count(b"\n") >= 50)
                os.rename(out, out + ".1")
                os.kill(supervisor, signal.SIGHUP)
                wait_for(lambda: os.path.exists(out), what="the new file")
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
                self.assertEqual(wait_exit(supervisor), 1)
                old, new = read_file(out + ".1"), read_file(out)
                self.assertTrue(old and new)
                self.assertEqual(old + new, b"".join(b"line %d\n" % i for i in range(400)))

    def test_failed_reopen_keeps_the_old_file(self):
        out = self.path("out.log")
        with open(self.path("stderr"), "wb") as err:
            supervisor = self.start_supervisor("-H", "-o", out, "sh", "-c", self.WRITER, stderr=err)
            wait_for(lambda: (read_file(out) or b"").count(b"\n") >= 50)
            os.rename(out, out + ".1")
            os.mkdir(out)  # opening a directory for writing fails
            os.kill(supervisor, signal.SIGHUP)
            wait_for(lambda: read_file(self.path("stderr")), what="the warning")
            self.assertEqual(read_file(self.path("stderr")), b"procward: open: Is a directory\n")
            os.rmdir(out)
            os.kill(supervisor, signal.SIGHUP)
            self.assertEqual(wait_exit(supervisor), 1)
        old, new = read_file(out + ".1"), read_file(out) or b""
        self.assertEqual(old + new, b"".join(b"line %d\n" % i for i in range(400)))

    def test_reopen_of_a_fifo_without_reader_does_not_hang(self):
        fifo, errors = self.path("fifo"), self.path("stderr")
        os.mkfifo(fifo)
        readers = []

        def reader(name):
            with open(self.path(name), "wb") as got:
                readers.append(subprocess.Popen(["cat", fifo], stdout=got))
            self.addCleanup(readers[-1].kill)
            return self.path(name)

        def warned(text):
            wait_for(lambda: text in (read_file(errors) or b""), what=repr(text))

        first = reader("got.1")
        with open(errors, "wb") as err:
            supervisor = self.supervise("-H", "-o", fifo, "sh", "-c",
                                        "i=0; while :; do echo line $i; i=$((i+1)); sleep 0.01; done", stderr=err)
        wait_for(lambda: read_file(first), what="lines through the FIFO")
        readers[0].kill()
        readers[0].wait()
        warned(b"procward: write: Broken pipe\n")
        os.kill(supervisor, signal.SIGHUP)
        warned(b"procward: open: No such device or address\n")

        second = reader("got.2")
        # A SIGHUP before the reader has the FIFO open would fail once more.
        wait_for(lambda: os.path.realpath(fifo) in fd_targets(readers[-1].pid).values(), what="the new reader")
        os.kill(supervisor, signal.SIGHUP)
        wait_for(lambda: (read_file(second) or b"").count(b"\n") >= 10, what="lines for the new reader")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(errors).count(b"open:"), 1, "the reopen with a reader succeeds")

    def test_sighup_without_reopen_does_nothing(self):
        out = self.path("out.log")
        supervisor = self.start_supervisor("-o", out, "sh", "-c", self.WRITER)
        wait_for(lambda: (read_file(out) or b"").count(b"\n") >= 50)
        os.rename(out, out + ".1")
        os.kill(supervisor, signal.SIGHUP)
        self.assertEqual(wait_exit(supervisor), 1)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(read_file(out + ".1"), b"".join(b"line %d\n" % i for i in range(400)))


if __name__ == "__main__":
    unittest.main()
