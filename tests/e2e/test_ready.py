"""--ready and --ready-timeout through the built binary: the invoker returns
once the first run is ready, or with status 8 and one line saying why, the
supervisor then gone; pidfiles complete when the invoker returns; in the
foreground, READY=1, STATUS= and STOPPING=1 to a service manager."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
import unittest

from support import (DEADLINE, PROCWARD, ProcwardTestCase, alive, become_subreaper, read_file, read_pid, release,
                     wait_exit, wait_for, wait_signal_taken)

SYSTEMD_NOTIFY = shutil.which("systemd-notify")


def setUpModule():
    become_subreaper()


def pipes_of(pid):
    """The pipes among a process's descriptors."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("pipe:"):
                found.append(int(fd))
        except FileNotFoundError:
            pass
    return found


class Ready(ProcwardTestCase):
    def start(self, *args, **kw):
        """procward -P s.pid -p c.pid ARGS, timed: (result, seconds)."""
        began = time.monotonic()
        result = self.procward("-P", self.path("s.pid"), "-p", self.path("c.pid"), *args, **kw)
        return result, time.monotonic() - began

    def assert_ready(self, result):
        """Status 0, both pidfiles complete at the return; the supervisor."""
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        supervisor = read_pid(self.path("s.pid"))
        child = read_pid(self.path("c.pid"))
        self.assertIsNotNone(supervisor, "the supervisor pidfile is complete at the return")
        self.assertIsNotNone(child, "the child pidfile is complete at the return")
        self.supervisors = getattr(self, "supervisors", set()) | {(supervisor, None)}
        return supervisor, child

    def stop(self, supervisor):
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual(wait_exit(supervisor), 1)

    def assert_not_ready(self, result, line):
        """Status 8 with one line; the supervisor and its pidfiles gone."""
        self.assertEqual((result.returncode, result.stderr), (8, line))
        self.assertFalse(os.path.exists(self.path("s.pid")), "the supervisor has ended")
        self.assertFalse(os.path.exists(self.path("c.pid")))

    def test_a_command_that_cannot_be_executed_is_reported_by_the_invoker(self):
        result, _ = self.start("--ready=exec", "-r", "-o", self.path("out"), "no-such-command-here", "arg")
        self.assert_not_ready(result, b"procward: no-such-command-here: No such file or directory\n")
        self.assertEqual(read_file(self.path("out")), b"procward: no-such-command-here: No such file or directory\n")
        # Nothing is left locked: the next start finds the pidfiles free.
        result, _ = self.start("--ready=exec", "sleep", "1000")
        self.stop(self.assert_ready(result)[0])

    def test_starts_that_are_not_ready(self):
        # (options and command, the line, the least time the invoker waits)
        cases = [
            (["--ready=fd:3", "--ready-timeout=1", "sleep", "1000"],
             b"procward: the command was not ready within 1 s\n", 1),
            # Bytes without a newline are no line: the deadline still comes.
            (["--ready=fd:3", "--ready-timeout=1", "sh", "-c", "printf ready >&3; exec sleep 1000"],
             b"procward: the command was not ready within 1 s\n", 1),
            (["--ready=fd:5", "sh", "-c", "exec 5>&-; exec sleep 1000"],
             b"procward: fd 5 closed before the command was ready\n", 0),
            (["--ready=fd:3", "sh", "-c", "exit 3"], b"procward: fd 3 closed before the command was ready\n", 0),
            (["--ready=notify", "-r", "sh", "-c", "exit 3"],
             b"procward: the command ended before it was ready: exit status 3\n", 0),
            (["--ready=notify", "sh", "-c", "kill -KILL $$"],
             b"procward: the command ended before it was ready: signal 9\n", 0),
            # A stop that ignores SIGTERM until the --stop-timeout's SIGKILL,
            # which the supervisor reports on its own standard error first.
            (["--ready=fd:3", "--ready-timeout=1", "--stop-timeout=1", "sh", "-c", "trap '' TERM; exec sleep 1000"],
             b"procward: child %d did not stop within 1 s, sent SIGKILL\n"
             b"procward: the command was not ready within 1 s\n", 2),
        ]
        for args, line, least in cases:
            with self.subTest(args=args):
                result, took = self.start(*args)
                if b"%d" in line:
                    line = line % int(result.stderr.split()[2])
                self.assert_not_ready(result, line)
                self.assertGreaterEqual(took, least)
                self.assertLess(took, least + DEADLINE)
                self.assertFalse([pid for pid in self._marked_processes() if alive(pid)], "what it started is gone")

    def test_a_line_on_fd_n_is_ready_and_its_pipe_goes(self):
        gate = self.path("gate")
        os.mkfifo(gate)
        script = 'read go < "$0"; echo "fd 4 is $(readlink /proc/$$/fd/4)"; echo ready >&4; exec sleep 1000'
        # A file for the streams: the supervisor keeps them.
        with open(self.path("err"), "wb") as err:
            run = subprocess.Popen([PROCWARD, "-P", self.path("s.pid"), "-p", self.path("c.pid"), "-o",
                                    self.path("out"), "-R", "1", "--ready=fd:4", "sh", "-c", script, gate],
                                   env=self.env, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        release(gate)
        self.assertEqual((run.wait(timeout=DEADLINE), read_file(self.path("err"))), (0, b""))
        supervisor, child = read_pid(self.path("s.pid")), read_pid(self.path("c.pid"))
        self.supervisors = {(supervisor, None)}
        output = os.readlink("/proc/%d/fd/1" % child)
        self.assertEqual([os.readlink("/proc/%d/fd/%d" % (supervisor, fd)) for fd in pipes_of(supervisor)], [output],
                         "no pipe but the output's: the readiness pipe is gone")
        # A later run writes its line to /dev/null.
        os.kill(child, signal.SIGKILL)
        release(gate)
        lines = wait_for(lambda: (read_file(self.path("out")) or b"").count(b"\n") >= 2 and
                         read_file(self.path("out")).splitlines(), what="the second run's line")
        self.assertRegex(lines[0], rb"^fd 4 is pipe:\[\d+\]$")
        self.assertEqual(lines[1], b"fd 4 is /dev/null")
        self.stop(supervisor)

    @unittest.skipUnless(SYSTEMD_NOTIFY, "systemd-notify is not installed")
    def test_notify_with_systemd_notify_as_the_commands_helper(self):
        script = ('echo "socket $NOTIFY_SOCKET"; sleep 0.3; systemd-notify --status="warming up"; '
                  'systemd-notify --ready; echo "helper $?"; exec sleep 1000')
        env = dict(self.env, NOTIFY_SOCKET="/run/not/procwards/own")
        result, took = self.start("--ready=notify", "--ready-timeout=10", "-o", self.path("out"), "sh", "-c", script,
                                  env=env)
        supervisor, _ = self.assert_ready(result)
        self.assertGreaterEqual(took, 0.3, "returned once the command was ready")
        lines = wait_for(lambda: (read_file(self.path("out")) or b"").count(b"\n") >= 2 and
                         read_file(self.path("out")).splitlines(), what="the command's lines")
        self.assertRegex(lines[0], rb"^socket @[0-9a-f]{5}$")
        self.assertEqual(lines[1], b"helper 0", "its barrier was closed at once")
        self.stop(supervisor)

    def test_notify_deadline_status_and_credentials(self):
        notify = ('import os, socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); '
                  'a = os.environ["NOTIFY_SOCKET"]; s.sendto(sys.argv[1].encode(), "\\0" + a[1:])')
        send = lambda text: "python3 -c '%s' '%s'" % (notify, text)
        cases = [
            # EXTEND_TIMEOUT_USEC moves the deadline by that much.
            ([send("EXTEND_TIMEOUT_USEC=3000000"), "sleep 1.5", send("READY=1")], None),
            # The last STATUS= is in the line.
            ([send("STATUS=loading"), send("STATUS=still loading")],
             b"procward: the command was not ready within 1 s; last status: still loading\n"),
        ]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            # Another user's READY=1 does not count, the command's own user's does.
            cases.append((["setpriv --reuid=%d --regid=%d --clear-groups %s" % (nobody.pw_uid, nobody.pw_gid,
                                                                                    send("READY=1"))],
                          b"procward: the command was not ready within 1 s\n"))
        for steps, line in cases:
            with self.subTest(steps=steps):
                result, took = self.start("--ready=notify", "--ready-timeout=1", "sh", "-c",
                                          "; ".join(steps + ["exec sleep 1000"]))
                if line is None:
                    supervisor, _ = self.assert_ready(result)
                    self.assertGreater(took, 1.5)
                    self.stop(supervisor)
                else:
                    self.assert_not_ready(result, line)

    def test_extend_timeout_usec_counts_from_its_arrival_and_never_shortens(self):
        # (--ready-timeout, the values sent at once, the deadline that is
        # then said): the later of the deadline so far and the arrival plus
        # the value, as a service manager has it.
        notify = ('import os, socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); '
                  'a = os.environ["NOTIFY_SOCKET"]; [s.sendto(m.encode(), "\\0" + a[1:]) for m in sys.argv[1:]]')
        cases = [
            ("2", ("EXTEND_TIMEOUT_USEC=500000",), 2),
            ("1", ("EXTEND_TIMEOUT_USEC=2000000",), 2),
            ("1", ("EXTEND_TIMEOUT_USEC=3000000", "EXTEND_TIMEOUT_USEC=100000"), 3),
        ]
        for timeout, messages, within in cases:
            with self.subTest(timeout=timeout, messages=messages):
                result, took = self.start("--ready=notify", "--ready-timeout=" + timeout, "sh", "-c",
                                          "python3 -c '%s' %s; exec sleep 1000" % (notify, " ".join(messages)))
                self.assert_not_ready(result, b"procward: the command was not ready within %d s\n" % within)
                self.assertLess(took, within + 1)

    @unittest.skipUnless(os.geteuid() == 0, "a switch of user needs root")
    def test_notify_from_the_commands_user_counts(self):
        nobody = pwd.getpwnam("nobody")
        notify = ('import os, socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); '
                  'a = os.environ["NOTIFY_SOCKET"]; s.sendto(b"READY=1", "\\0" + a[1:])')
        result, _ = self.start("-u", "nobody", "--ready=notify", "--ready-timeout=5", "python3", "-c",
                               notify + "; import time; time.sleep(1000)")
        supervisor, child = self.assert_ready(result)
        self.assertEqual(os.stat("/proc/%d" % child).st_uid, nobody.pw_uid)
        self.stop(supervisor)

    def test_a_stop_before_the_command_is_ready(self):
        with open(self.path("err"), "wb") as err:
            run = subprocess.Popen([PROCWARD, "-P", self.path("s.pid"), "-p", self.path("c.pid"), "--ready=fd:3",
                                    "sleep", "1000"], env=self.env, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=err, stderr=err)
        supervisor = wait_for(lambda: read_pid(self.path("s.pid")), what="the supervisor pidfile")
        self.supervisors = {(supervisor, None)}
        wait_for(lambda: read_pid(self.path("c.pid")), what="the child pidfile")
        os.kill(supervisor, signal.SIGTERM)
        self.assertEqual((run.wait(timeout=DEADLINE), read_file(self.path("err"))),
                         (8, b"procward: stopped before the command was ready\n"))
        self.assertFalse(os.path.exists(self.path("s.pid")))

    def test_a_stop_sent_to_the_waiting_invoker_stops_the_start_and_ends_it_by_that_signal(self):
        # (the signals sent to the invoker in turn, how the command takes
        # SIGTERM, procward's options, the signals procward is started with
        # ignored, the signal that ends the invoker). SIGHUP is ignored as
        # at every start: the end of the session the start was made from
        # sends it; so is a SIGINT ignored from the start, as a shell starts
        # a job in the background. A second stop adds nothing.
        cases = [
            ((signal.SIGTERM,), "", (), (), signal.SIGTERM),
            ((signal.SIGINT,), "", (), (), signal.SIGINT),
            ((signal.SIGHUP, signal.SIGTERM), "", (), (), signal.SIGTERM),
            ((signal.SIGINT, signal.SIGTERM), "", (), (signal.SIGINT,), signal.SIGTERM),
            ((signal.SIGTERM, signal.SIGINT), "trap '' TERM; ", ("--stop-timeout", "1"), (), signal.SIGTERM),
        ]
        for signals, trap, options, ignored, ended_by in cases:
            with self.subTest(signals=signals, options=options):
                with open(self.path("err"), "wb") as err:
                    run = subprocess.Popen([PROCWARD, "-P", self.path("s.pid"), "-p", self.path("c.pid"), *options,
                                            "--ready=fd:3", "sh", "-c", trap + "exec sleep 1000"], env=self.env,
                                           cwd=self.dir, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                           preexec_fn=lambda: [signal.signal(sig, signal.SIG_IGN) for sig in ignored])
                supervisor = wait_for(lambda: read_pid(self.path("s.pid")), what="the supervisor pidfile")
                self.supervisors = {(supervisor, None)}
                child = wait_for(lambda: read_pid(self.path("c.pid")), what="the child pidfile")
                wait_for(lambda: open("/proc/%d/cmdline" % child, "rb").read().startswith(b"sleep"),
                         what="the command")
                for sig in signals[:-1]:
                    if sig == signal.SIGHUP or sig in ignored:
                        run.send_signal(sig)
                        with self.assertRaises(subprocess.TimeoutExpired):
                            run.wait(timeout=0.3)
                    else:
                        # Taken before the next is sent: two at once are
                        # taken in the order of their numbers.
                        wait_signal_taken(run.pid, sig, lambda: run.send_signal(sig))
                run.send_signal(signals[-1])
                killed = b"procward: child %d did not stop within 1 s, sent SIGKILL\n" % child if trap else b""
                self.assertEqual((run.wait(timeout=DEADLINE), read_file(self.path("err"))),
                                 (-ended_by, killed + b"procward: stopped before the command was ready\n"))
                # The invoker ends once the supervisor has, pidfiles removed.
                self.assertFalse(alive(supervisor))
                self.assertFalse(alive(child))
                self.assertFalse(os.path.exists(self.path("s.pid")))
                self.assertFalse(os.path.exists(self.path("c.pid")))

    def test_pidfiles_are_complete_when_the_invoker_returns(self):
        # bench/bench.py pidfiles makes 200 starts of each, also under load.
        starts = 40
        cases = [("--ready=exec", True), (None, False)]
        for option, child_too in cases:
            with self.subTest(option=option):
                for _ in range(starts):
                    result, _ = self.start(*filter(None, [option]), "sleep", "1000")
                    supervisor = read_pid(self.path("s.pid"))
                    child = read_pid(self.path("c.pid"))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIsNotNone(supervisor, "the supervisor pidfile is complete at the return")
                    if child_too:
                        self.assertIsNotNone(child, "the child pidfile is complete at the return")
                    self.supervisors = {(supervisor, None)}
                    self.stop(supervisor)
        with self.subTest(mode="exec-only"):
            for _ in range(starts):
                result = self.procward("-x", "-p", self.path("x.pid"), "sleep", "1000")
                self.assertEqual(result.returncode, 0, result.stderr)
                pid = read_pid(self.path("x.pid"))
                self.assertIsNotNone(pid, "the child pidfile is complete at the return")
                os.kill(pid, signal.SIGKILL)
                wait_exit(pid)


class Manager(ProcwardTestCase):
    """procward --foreground --ready under a service manager: a datagram
    socket of the test's that NOTIFY_SOCKET names."""

    def setUp(self):
        super().setUp()
        self.manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.manager.close)
        self.manager.bind(self.path("notify"))
        self.manager.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.env["NOTIFY_SOCKET"] = self.path("notify")
        self.got = []

    def messages(self, until):
        """Datagrams to the manager, with the sender's pid, until until()."""
        self.manager.settimeout(0.05)

        def receive():
            try:
                data, ancillary, _, _ = self.manager.recvmsg(4096, socket.CMSG_SPACE(12))
                pid = int.from_bytes(ancillary[0][2][:4], "little") if ancillary else None
                self.got.append((data.decode(), pid))
            except socket.timeout:
                pass
            return until()
        wait_for(receive, interval=0, what="the manager's messages, got %r" % self.got)
        return [text for text, _ in self.got]

    def start(self, *args):
        run = subprocess.Popen([PROCWARD, "--foreground", *args], stdin=subprocess.DEVNULL,
                               stdout=open(self.path("out"), "wb"), stderr=subprocess.PIPE, env=self.env, cwd=self.dir)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        return run

    def test_ready_status_and_stopping_go_to_the_manager_and_not_its_socket_to_the_command(self):
        # Without --ready the command has the manager's socket, as ever, and
        # procward says nothing to it.
        run = self.start("sh", "-c", 'echo "socket [${NOTIFY_SOCKET-none}]"')
        _, err = run.communicate(timeout=DEADLINE)
        self.assertEqual((run.returncode, err), (0, b""))
        self.assertEqual(read_file(self.path("out")), b"socket [%s]\n" % self.path("notify").encode())
        self.manager.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            self.manager.recv(4096)

        gate = self.path("gate")
        os.mkfifo(gate)
        script = 'echo "socket [${NOTIFY_SOCKET-none}]"; read go < "$0"; exit 1'
        run = self.start("--ready=exec", "-R", "1", "sh", "-c", script, gate)
        texts = self.messages(lambda: len(self.got) >= 1)
        self.assertRegex(texts[0], r"^READY=1\nSTATUS=running, pid \d+$")
        self.assertEqual({pid for _, pid in self.got}, {run.pid}, "sent by procward itself")
        release(gate)
        self.messages(lambda: len(self.got) >= 3)
        self.assertEqual([text for text, _ in self.got[1:3]],
                         ["STATUS=restarting in 1 s after exit status 1", "STATUS=running, pid %d" %
                          int(self.got[2][0].rsplit(" ", 1)[1])])
        wait_for(lambda: read_file(self.path("out")) == b"socket [none]\n" * 2, what="the second run's line")
        run.send_signal(signal.SIGTERM)
        self.messages(lambda: "STOPPING=1" in [text for text, _ in self.got])
        # The stop's SIGTERM ended the child at its gate, and procward with it.
        _, err = run.communicate(timeout=DEADLINE)
        self.assertEqual(run.returncode, -signal.SIGTERM, err)
        self.assertEqual(read_file(self.path("out")), b"socket [none]\n" * 2, "the manager's socket is not the command's")

    def test_the_commands_status_goes_on_to_the_manager_and_a_failed_start_is_status_8(self):
        notify = ('import os, socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); '
                  's.sendto(sys.argv[1].encode(), "\\0" + os.environ["NOTIFY_SOCKET"][1:])')
        script = "python3 -c '%s' 'STATUS=loading'; exec sleep 1000" % notify
        run = self.start("--ready=notify", "--ready-timeout=1", "sh", "-c", script)
        _, err = run.communicate(timeout=DEADLINE)
        self.assertEqual((run.returncode, err),
                         (8, b"procward: the command was not ready within 1 s; last status: loading\n"))
        texts = self.messages(lambda: len(self.got) >= 2)
        self.assertEqual(texts[:2], ["STATUS=loading",
                                     "STATUS=the command was not ready within 1 s; last status: loading"])
        self.assertNotIn("READY=1", "\n".join(texts))


    def test_extend_timeout_usec_goes_on_to_the_manager(self):
        notify = ('import os, socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); '
                  '[s.sendto(m.encode(), "\\0" + os.environ["NOTIFY_SOCKET"][1:]) for m in sys.argv[1:]]')
        script = "python3 -c '%s' EXTEND_TIMEOUT_USEC=4000000 READY=1; exec sleep 1000" % notify
        run = self.start("--ready=notify", "--ready-timeout=1", "sh", "-c", script)
        texts = self.messages(lambda: any(text.startswith("READY=1") for text, _ in self.got))
        self.assertEqual(texts[0], "EXTEND_TIMEOUT_USEC=4000000")
        self.assertRegex(texts[1], r"^READY=1\nSTATUS=running, pid \d+$")
        run.send_signal(signal.SIGTERM)
        _, err = run.communicate(timeout=DEADLINE)
        self.assertEqual((run.returncode, err), (-signal.SIGTERM, b""))

    def test_a_stop_before_the_command_is_ready_is_a_stop_in_the_foreground(self):
        run = self.start("--ready=fd:3", "-P", self.path("s.pid"), "-p", self.path("c.pid"), "sleep", "1000")
        wait_for(lambda: read_pid(self.path("c.pid")), what="the child pidfile")
        run.send_signal(signal.SIGTERM)
        _, err = run.communicate(timeout=DEADLINE)
        # The child's end by the stop's SIGTERM, as after any stop; no word of
        # readiness, to the manager neither.
        self.assertEqual((run.returncode, err), (-signal.SIGTERM, b""))
        self.assertEqual(self.messages(lambda: "STOPPING=1" in [text for text, _ in self.got]), ["STOPPING=1"])


if __name__ == "__main__":
    unittest.main()
