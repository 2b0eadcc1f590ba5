"""Supervise mode through the built binary: the relay to each sink, signals,
rotation, the drain, and what the command inherits."""

import os
import signal
import stat
import subprocess
import time
import unittest

from support import (DEADLINE, HOLD_QUEUE, LINES, PROCWARD, REPORT, ProcwardTestCase, alive, become_subreaper,
                     children_of_this_process, cmdline, fd_targets, is_static, numbered, parse_report, read_file,
                     read_pid, release, unstamped, wait_exit, wait_for, wait_gone, wait_signal_taken,
                     wait_whole_lines)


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

    def test_a_signal_before_the_event_queue_exists_is_kept(self):
        if is_static(PROCWARD):
            self.skipTest("the queue's creation is held by a preloaded library, and a static binary loads none")
        # A stop; a signal passed on, which ends the command (sleep has no
        # handler) and so the supervisor, as it would once the queue exists.
        cases = [((), signal.SIGTERM), (("--forward-signals",), signal.SIGUSR1)]
        for options, sig in cases:
            with self.subTest(signal=sig.name):
                gate = self.path("gate." + sig.name)
                os.mkfifo(gate)
                env = dict(self.env, LD_PRELOAD=HOLD_QUEUE, PROCWARD_HOLD_GATE=gate)
                known = children_of_this_process()
                supervisor = self.supervise(*options, "-o", self.path("out"), "sleep", "60", env=env)
                # Written after the detach; the queue's creation waits at the gate.
                wait_for(lambda: read_pid(self.path("supervisor.pid")) == supervisor, what="the supervisor pidfile")
                os.kill(supervisor, sig)
                release(gate)
                self.assert_ended_cleanly(supervisor)
                self.assertFalse({pid for pid in children_of_this_process() - known if alive(pid)},
                                 "the child was stopped")

    def test_second_sigterm_while_stopping_sends_nothing(self):
        out = self.path("out")
        stop = self.path("stop")
        script = 'trap "echo term" TERM; echo ready; while [ ! -e "$0" ]; do sleep 0.05; done; echo end'
        supervisor = self.supervise("-o", out, "sh", "-c", script, stop)
        wait_for(lambda: read_file(out) == b"ready\n")
        os.kill(supervisor, signal.SIGTERM)
        wait_for(lambda: read_file(out) == b"ready\nterm\n", what="the child's trap")
        wait_signal_taken(supervisor, signal.SIGTERM, lambda: os.kill(supervisor, signal.SIGTERM))
        # A second SIGTERM sent to the child now would run its trap before it ends.
        open(stop, "w").close()
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"ready\nterm\nend\n", "the child is sent SIGTERM once")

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
        script = "(echo from-background; sleep 0.2; echo still-here; exec sleep 60) & echo parent-done"
        # With restarts on, the stop must cancel the restart that the drain's end would bring.
        for restart in ((), ("-r",)):
            with self.subTest(restart=restart):
                out = self.path("out%s" % "".join(restart))
                supervisor = self.supervise(*restart, "-o", out, "sh", "-c", script)
                child = self.child()
                wait_gone(child)
                wait_for(lambda: b"still-here\n" in (read_file(out) or b""), what="the background writer's output")
                self.assertEqual(sorted(read_file(out).splitlines()),
                                 [b"from-background", b"parent-done", b"still-here"])
                self.assertTrue(alive(supervisor), "the drain waits for the last writer")
                started = time.monotonic()
                os.kill(supervisor, signal.SIGTERM)
                self.assert_ended_cleanly(supervisor)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(sorted(read_file(out).splitlines()),
                                 [b"from-background", b"parent-done", b"still-here"], "no second run")

    def test_sigterm_before_the_drain_emits_the_partial_line(self):
        out = self.path("out")
        gate = self.path("gate")
        os.mkfifo(gate)
        # The child ignores SIGTERM and ends only once the supervisor has
        # taken the stop.
        script = 'trap "" TERM; printf "whole\\npartial"; (exec sleep 60) & read go < "$0"'
        supervisor = self.supervise("-o", out, "sh", "-c", script, gate)
        wait_for(lambda: read_file(out) == b"whole\n")
        wait_signal_taken(supervisor, signal.SIGTERM, lambda: os.kill(supervisor, signal.SIGTERM))
        release(gate)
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

    def test_running_supervisor_keeps_its_pidfile_from_a_second_one(self):
        supervisor = self.supervise("-o", self.path("out"), "sleep", "60")
        wait_for(lambda: read_pid(self.path("supervisor.pid")) == supervisor, what="the supervisor pidfile")
        second_child_pidfile = self.path("second-child.pid")
        result = self.procward("-P", self.path("supervisor.pid"), "-p", second_child_pidfile,
                               "touch", self.path("ran"))
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, b"procward: process already running, pid: %d\n" % supervisor)
        self.assertFalse(os.path.exists(second_child_pidfile), "the refused one leaves no pidfile behind")
        self.assertFalse(os.path.exists(self.path("ran")))
        self.assertEqual(read_pid(self.path("supervisor.pid")), supervisor)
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
        def bits(*signals):
            return sum(1 << (sig - 1) for sig in signals)

        def nothing_ignored():
            for sig in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                try:
                    signal.signal(sig, signal.SIG_DFL)
                except (OSError, ValueError):
                    pass  # the C library's own signals
            signal.pthread_sigmask(signal.SIG_SETMASK, set())

        def odd_start():
            nothing_ignored()
            os.write(os.open("/proc/self/oom_score_adj", os.O_WRONLY), b"100")
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        with open("/proc/self/oom_score_adj") as f:
            own_score = f.read().strip()
        # (start state, SigIgn, SigBlk, oom_score_adj) the command must see.
        cases = [(nothing_ignored, 0, 0, own_score),
                 (odd_start, bits(signal.SIGPIPE, signal.SIGCHLD), bits(signal.SIGUSR1), "100")]
        for start, ignored, blocked, score in cases:
            with self.subTest(start=start.__name__):
                out = self.path("out.%s" % start.__name__)
                supervisor = self.supervise("-S", "-s", "none", "-o", out, REPORT, preexec_fn=start)
                self.assert_ended_cleanly(supervisor)  # the cycle ends although SIGCHLD was ignored at start
                report = parse_report(read_file(out))
                self.assertEqual(int(report["ppid"]), supervisor)
                self.assertEqual(int(report["SigBlk"], 16), blocked)
                self.assertEqual(int(report["SigIgn"], 16), ignored)
                self.assertEqual(report["oom_score_adj"], score)
                fds = dict(entry.split(":", 1) for entry in report["fds"].split(";"))
                self.assertEqual(sorted(fds), ["0", "1", "2"], report["fds"])
                self.assertTrue(fds["1"].startswith("pipe:") and fds["2"] == fds["1"], report["fds"])

    def test_output_file_past_4_gib_and_output_across_2_gib(self):
        # Sparse files: the sizes cost no disk. Offsets past 2^31 and 2^32 are
        # what a build with 32-bit off_t cannot open or write at.
        lines = numbered(0, 300)
        cases = [("past 4 GiB", (4 << 30) + 123), ("across 2 GiB", (2 << 30) - len(lines) // 2)]
        for name, size in cases:
            with self.subTest(name):
                out = self.path("big.log")
                with open(out, "wb") as f:
                    f.truncate(size)
                if os.stat(out).st_blocks * 512 > 1 << 20:
                    self.skipTest("the file system here has no sparse files")
                with open(self.path("stderr"), "wb") as err:
                    supervisor = self.supervise("-o", out, LINES, "300", "0", "7", stderr=err)
                    self.assert_ended_cleanly(supervisor)
                self.assertEqual(read_file(self.path("stderr")), b"")
                self.assertEqual(os.stat(out).st_size, size + len(lines))
                with open(out, "rb") as f:
                    f.seek(size - 1)
                    self.assertEqual(f.read(), b"\0" + lines)
                os.unlink(out)


class Timestamps(ProcwardTestCase):
    def test_lines_in_the_file_and_on_standard_output_are_stamped(self):
        # A run's partial last line is stamped, and the next run continues
        # it without a stamp: the file holds one line "partpart".
        cases = [
            ("file", ["-o", "out"], "printf 'a\\n\\nb\\n'; printf 'tail'", b"a\n\nb\ntail"),
            ("stdout", [], "printf 'one\\ntwo\\n'", b"one\ntwo\n"),
            ("restarts", ["-o", "out", "-r", "-C", "1"], "printf part", b"partpart"),
        ]
        for name, args, script, expected in cases:
            with self.subTest(case=name):
                for f in ("out", "stdout"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                since = time.time()
                with open(self.path("stdout"), "wb") as out:
                    supervisor = self.supervise("--log-timestamps", *args, "sh", "-c", script, stdout=out)
                    self.assert_ended_cleanly(supervisor, timeout=DEADLINE + 2)
                data = read_file(self.path("out" if "-o" in args else "stdout"))
                self.assertEqual(unstamped(data, since, time.time()), expected)
                self.assertEqual(data.count(b"Z "), expected.count(b"\n") + (not expected.endswith(b"\n")))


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
            wait_whole_lines(self.path("stderr"), what="the warning")
            self.assertEqual(read_file(self.path("stderr")), b"procward: open: Is a directory\n")
            os.rmdir(out)
            os.kill(supervisor, signal.SIGHUP)
            self.assertEqual(wait_exit(supervisor), 1)
        old, new = read_file(out + ".1"), read_file(out) or b""
        self.assertEqual(old + new, b"".join(b"line %d\n" % i for i in range(400)))

    def test_sighup_with_reopen_but_no_output_file_does_nothing(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        with open(self.path("stdout"), "wb") as out, open(self.path("stderr"), "wb") as err:
            supervisor = self.start_supervisor("-H", "sh", "-c", 'echo one; read go < "$0"; echo two', gate,
                                               stdout=out, stderr=err)
            wait_for(lambda: read_file(self.path("stdout")) == b"one\n")
            # Pending before the command's last line and its end, so taken before them.
            os.kill(supervisor, signal.SIGHUP)
            release(gate)
            self.assertEqual(wait_exit(supervisor), 1)
        self.assertEqual(read_file(self.path("stdout")), b"one\ntwo\n")
        self.assertEqual(read_file(self.path("stderr")), b"")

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
        # Its open does not wait, the old descriptor being a writer: a reopen
        # before it would fail once more.
        wait_for(lambda: os.path.realpath(fifo) in fd_targets(readers[1].pid).values(), what="the new reader")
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
