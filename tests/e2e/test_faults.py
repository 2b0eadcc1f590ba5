"""A running supervisor under faults: a full disk, a missing or restarting
syslog server, stops and continues, a storm of SIGHUPs, kill -9, writers
the child leaves behind, and bad or unusual input. Scenarios that need
mounts of their own run in a forked process inside a private mount
namespace and report back as JSON, as in test_syslog."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

from support import (DEADLINE, FAIL_OPEN, LINES, PROCWARD, ProcwardTestCase, alive, become_subreaper, cmdline,
                     fd_targets, is_static, numbered, process_state, read_file, read_pid, release, wait_exit, wait_for,
                     wait_gone, wait_signal_taken, wchan)
from namespace import mount, parse_datagram, private_dev, private_mounts, receive, run_forked

WARNING_NO_SPACE = b"procward: write: No space left on device\n"


def setUpModule():
    become_subreaper()


def numbers_in(data):
    return [int(n) for n in re.findall(rb"^(\d{8}) x*$", data or b"", re.M)]


def last_number(data):
    found = numbers_in(data)
    return found[-1] if found else -1


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class FaultCase(ProcwardTestCase):
    def assert_numbered(self, data, what="the output"):
        """data is lines 0 .. n - 1 of fault_lines, each once and in order."""
        expected = numbered(0, data.count(b"\n"))
        if data != expected:
            at = next((i for i, (a, b) in enumerate(zip(data, expected)) if a != b), min(len(data), len(expected)))
            self.fail("%s differs at byte %d of %d: got %r, expected %r"
                      % (what, at, len(data), data[max(0, at - 40):at + 40], expected[max(0, at - 40):at + 40]))
        return data.count(b"\n")

    def in_namespace(self, setup, scenario):
        """Runs setup() and then scenario() in a forked process in a mount
        namespace of its own, which is a subreaper too, so the supervisors it
        starts are its children; returns what scenario() returned."""
        def body():
            setup()
            become_subreaper()
            return scenario()
        return run_forked(self, body)


class FullDisk(FaultCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        super().setUp()

    def split_at_the_loss(self, data):
        """data must be lines 0 .. a - 1, the cut-off start of line a, then
        lines k .. m - 1 with k > a: what a full disk may leave. Returns a, k, m."""
        a, pos = 0, 0
        while data.startswith(numbered(a, a + 1), pos):
            pos += len(numbered(a, a + 1))
            a += 1
        rest, cut_line = data[pos:], numbered(a, a + 1)
        for cut in range(len(cut_line)):
            if rest[:cut] != cut_line[:cut]:
                break
            match = re.match(rb"(\d{8}) ", rest[cut:])
            if match and int(match.group(1)) > a:
                k = int(match.group(1))
                m = k + rest[cut:].count(b"\n")
                if rest[cut:] == numbered(k, m):
                    return a, k, m
        self.fail("the output file is not whole lines, one cut-off line and whole lines again: %r ..."
                  % rest[:200])

    def test_full_disk_warns_keeps_supervising_and_output_resumes_after_room_is_made(self):
        def scenario():
            disk = self.path("disk")
            os.mkdir(disk)
            mount("tmpfs", disk, "tmpfs", 0, "size=64k,mode=755")
            fs = os.statvfs(disk)
            filler = os.path.join(disk, "filler")
            with open(filler, "wb") as f:
                f.write(b"\0" * (fs.f_bavail * fs.f_frsize - 2 * fs.f_frsize))
            out = os.path.join(disk, "out")
            stderr = self.path("stderr")
            with open(stderr, "wb") as f:
                supervisor = self.supervise("-o", out, LINES, "0", "2000", stderr=f)
            child = self.child()
            wait_for(lambda: (read_file(stderr) or b"").count(WARNING_NO_SPACE) >= 3, what="the write warnings")
            self.assertTrue(alive(supervisor), "a full disk does not end the supervisor")
            self.assertTrue(alive(child), "the child goes on while its output is lost")
            full = read_file(out)
            os.unlink(filler)
            wait_for(lambda: last_number(read_file(out)) > last_number(full) + 20, what="output after room is made")
            self.assertEqual(read_pid(self.child_pidfile), child)
            os.kill(supervisor, signal.SIGTERM)
            self.assert_ended_cleanly(supervisor)
            return {"out": read_file(out).decode("latin-1"), "full": len(full), "full_last": last_number(full),
                    "stderr": read_file(stderr).decode("latin-1")}

        got = self.in_namespace(private_mounts, scenario)
        warnings = got["stderr"].encode("latin-1").splitlines(keepends=True)
        self.assertTrue(warnings and all(line == WARNING_NO_SPACE for line in warnings), got["stderr"][:500])
        a, k, m = self.split_at_the_loss(got["out"].encode("latin-1"))
        self.assertGreater(m - 1, got["full_last"] + 20, "lines after room was made")
        self.assertLessEqual(len(numbered(0, a)), got["full"], "nothing written before the loss is lost")


class MissingSyslog(FaultCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace with its own /dev/log needs root")
        super().setUp()

    def test_no_syslog_socket_does_not_hold_the_child(self):
        def scenario():
            self.assertFalse(os.path.exists("/dev/log"))
            # Far more than a pipe holds: a supervisor stuck on syslog would
            # leave the child blocked in write().
            supervisor = self.supervise("-S", LINES, "20000")
            self.assert_ended_cleanly(supervisor)
            return True

        self.assertTrue(self.in_namespace(lambda: private_dev(self.path("realdev")), scenario))

    def test_output_resumes_each_time_a_syslog_server_comes_back(self):
        def gather(listener, got, until):
            """Gathers datagrams of the supervisor until until(numbers) holds."""
            receive(listener, got, lambda: until([n for d in got for n in numbers_in(parse_datagram(d)[3])]))

        def scenario():
            out = self.path("out")
            supervisor = self.supervise("-S", "-o", out, LINES, "0", "5000")
            child = self.child()
            periods = []
            # First there is no socket; each server then goes away in its own
            # way: closed with its file removed, closed with its file left.
            for going in ("removed", "left behind", None):
                # The file shows the relay going on while syslog is missing.
                before = last_number(read_file(out))
                wait_for(lambda: last_number(read_file(out)) > before + 10, what="output without a server")
                if os.path.exists("/dev/log"):
                    os.unlink("/dev/log")
                at_return = last_number(read_file(out))
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                listener.bind("/dev/log")
                got = []
                gather(listener, got, lambda numbers: numbers and numbers[-1] > at_return + 10)
                for datagram in got:
                    _, tag, pid, _ = parse_datagram(datagram)
                    self.assertEqual((tag, pid), ("procward", supervisor))
                periods.append([n for d in got for n in numbers_in(parse_datagram(d)[3])])
                listener.close()
                if going == "removed":
                    os.unlink("/dev/log")
            self.assertTrue(alive(child))
            os.kill(supervisor, signal.SIGTERM)
            self.assert_ended_cleanly(supervisor)
            return periods

        periods = self.in_namespace(lambda: private_dev(self.path("realdev")), scenario)
        self.assertEqual(len(periods), 3)
        for numbers in periods:
            # While a server listens nothing is lost.
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
        for earlier, later in zip(periods, periods[1:]):
            self.assertGreater(later[0], earlier[-1])

    def test_long_tag_is_sent_whole(self):
        tag = "T" * 100_000

        def scenario():
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            listener.bind("/dev/log")
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            supervisor = self.supervise("-T", tag, "sh", "-c", "echo hello")
            listener.settimeout(DEADLINE)
            datagram = listener.recv(1 << 20)
            listener.close()
            self.assert_ended_cleanly(supervisor)
            _, got_tag, pid, message = parse_datagram(datagram)
            return {"tag": got_tag, "pid": pid, "supervisor": supervisor, "message": message.decode("latin-1")}

        got = self.in_namespace(lambda: private_dev(self.path("realdev")), scenario)
        self.assertEqual(got["tag"], tag)
        self.assertEqual(got["pid"], got["supervisor"])
        self.assertEqual(got["message"], "hello\n")


class Signals(FaultCase):
    def test_stopped_and_continued_supervisor_relays_every_line_once_in_order(self):
        out = self.path("out")
        supervisor = self.supervise("-o", out, LINES, "0", "200", "20")
        child = self.child()
        for _ in range(5):
            before = len(read_file(out) or b"")
            wait_for(lambda: len(read_file(out) or b"") > before + 10000, what="output between stops")
            os.kill(supervisor, signal.SIGSTOP)
            wait_for(lambda: process_state(supervisor) == "T", what="the supervisor to stop")
            wait_for(lambda: (wchan(child) or "").endswith("pipe_write"), what="the child held by the full pipe")
            os.kill(supervisor, signal.SIGCONT)
        self.assertTrue(alive(child))
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertGreater(self.assert_numbered(read_file(out)), 5 * 10000 // 106)

    def test_stopped_and_continued_child_is_still_supervised(self):
        out = self.path("out")
        script = 'trap "echo bye; exit 0" TERM; echo ready; while :; do sleep 0.05; done'
        supervisor = self.supervise("-o", out, "sh", "-c", script)
        child = self.child()
        wait_for(lambda: read_file(out) == b"ready\n")
        # Each change of the child's state brings a SIGCHLD that reaps nothing.
        for sig in (signal.SIGSTOP, signal.SIGCONT):
            wait_signal_taken(supervisor, signal.SIGCHLD, lambda: os.kill(child, sig))
        self.assertEqual(read_pid(self.child_pidfile), child)
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"ready\nbye\n", "the stop still reaches the child")
        self.assertFalse(alive(child))

    def test_sighup_storm_during_a_flood_loses_and_repeats_nothing(self):
        out = self.path("out.log")
        supervisor = self.supervise("-H", "-o", out, LINES, "0", "200", "20")
        child = self.child()
        wait_for(lambda: (read_file(out) or b"").count(b"\n") >= 200, what="the flood")
        rotated = []
        for n in range(200):
            if n % 20 == 10:
                wait_for(lambda: os.path.exists(out), what="the reopened file")
                rotated.append(out + ".%02d" % len(rotated))
                os.rename(out, rotated[-1])
            os.kill(supervisor, signal.SIGHUP)
        wait_for(lambda: os.path.exists(out), what="the reopened file")
        wait_for(lambda: (read_file(out) or b"").count(b"\n") >= 200, what="the flood after the storm")
        self.assertTrue(alive(child), "the storm came during the flood")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)
        # Each file is newer than the one renamed before it.
        self.assert_numbered(b"".join(read_file(name) for name in rotated + [out]), "the files one after another")

    def test_after_kill_9_of_the_supervisor_a_new_instance_starts_at_once(self):
        out = self.path("out")
        supervisor = self.supervise("-o", out, "sh", "-c", "echo up; exec sleep 60")
        child = self.child()
        wait_for(lambda: read_file(out) == b"up\n")
        os.kill(supervisor, signal.SIGKILL)
        self.assertEqual(wait_exit(supervisor), -signal.SIGKILL)
        self.assertTrue(alive(child), "the orphaned child still runs")
        pidfiles = {os.path.realpath(self.path("supervisor.pid")), os.path.realpath(self.child_pidfile)}
        self.assertFalse(pidfiles & set(fd_targets(child).values()),
                         "the child holds no pidfile descriptor, so no lock: %r" % fd_targets(child))

        result = self.procward("-P", self.path("supervisor.pid"), "-p", self.child_pidfile, "-o", out,
                               "sh", "-c", "echo again; exec sleep 60")
        self.assertEqual(result.returncode, 0, "the locks died with the supervisor: %r" % result.stderr)
        second = wait_for(lambda: read_pid(self.path("supervisor.pid")) != supervisor
                          and read_pid(self.path("supervisor.pid")), what="the new supervisor pidfile")
        wait_for(lambda: read_file(out) == b"up\nagain\n", what="the new child's output")
        new_child = self.child()
        self.assertNotEqual(new_child, child)
        with open("/proc/%d/stat" % new_child) as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), second)
        os.kill(second, signal.SIGTERM)
        self.assert_ended_cleanly(second)
        os.kill(child, signal.SIGKILL)


class Writers(FaultCase):
    def test_writer_left_behind_is_relayed_until_it_closes_then_the_supervisor_ends(self):
        out = self.path("out")
        gate = self.path("gate")
        os.mkfifo(gate)
        script = '("$1" 20; read go < "$0"; echo last) & echo parent-done'
        supervisor = self.supervise("-o", out, "sh", "-c", script, gate, LINES)
        child = self.child()
        wait_gone(child)
        wait_for(lambda: numbered(0, 20) in (read_file(out) or b"").replace(b"parent-done\n", b""),
                 what="the left-behind writer's lines")
        self.assertTrue(alive(supervisor), "the supervisor waits for the last writer")
        release(gate)
        self.assert_ended_cleanly(supervisor)
        data = read_file(out)
        self.assertEqual(data.count(b"parent-done\n"), 1)
        self.assertEqual(data.replace(b"parent-done\n", b""), numbered(0, 20) + b"last\n")

    def test_sighup_while_a_left_behind_writer_holds_the_pipe_reopens_the_file(self):
        out = self.path("out.log")
        gate = self.path("gate")
        os.mkfifo(gate)
        supervisor = self.supervise("-H", "-o", out, "sh", "-c", '(read go < "$0"; echo after) & echo before', gate)
        child = self.child()
        # Reaped: the supervisor drains the pipe from then on.
        wait_for(lambda: process_state(child) is None, what="the child to be reaped")
        wait_for(lambda: read_file(out) == b"before\n")
        os.rename(out, out + ".1")
        os.kill(supervisor, signal.SIGHUP)
        wait_for(lambda: os.path.exists(out), what="the reopened file")
        release(gate)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out + ".1"), b"before\n")
        self.assertEqual(read_file(out), b"after\n")

    def test_command_that_closes_its_output_at_once_is_waited_for(self):
        out = self.path("out")
        gate = self.path("gate")
        os.mkfifo(gate)
        supervisor = self.supervise("-o", out, "sh", "-c", 'exec >&-; exec 2>&-; read go < "$0"', gate)
        child = self.child()
        wait_for(lambda: not {"1", "2"} & set(fd_targets(child)), what="the command to close its output")
        # At end of file with the child still running, the supervisor waits idle.
        ticks = cpu_ticks(supervisor)
        time.sleep(0.5)
        self.assertLessEqual(cpu_ticks(supervisor) - ticks, 10, "no busy loop after end of file")
        self.assertTrue(alive(supervisor))
        release(gate)
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), b"")


class BadInput(FaultCase):
    # Each refused before anything starts: (arguments, status).
    REFUSED = [
        (["-m", "4"], 6), (["-m", "-1"], 6), (["-m", "x"], 6), (["-m", ""], 6), (["-m", "0x1"], 6),
        (["-C", "129"], 6), (["-C", "-1"], 6), (["-C", "1x"], 6), (["-C", ""], 6),
        (["-r", "-C", "99999999999999999999"], 6),
        (["-R", "0"], 6), (["-R", "31536001"], 6), (["-R", ""], 6), (["-R", "-5"], 6),
        (["-M", "bogus"], 6), (["-M", "8"], 6), (["-M", ""], 6), (["-M", "u+q"], 6), (["-M", "77777"], 6),
        (["-l", "nosuch"], 5), (["-l", ""], 5), (["-l", "DAEMON"], 5),
        (["-s", "nosuch"], 4), (["-s", ""], 4), (["-s", "NOTICE"], 4),
        (["-x"], 6), (["-x", "-o", "out"], 6),
        (["-z"], 1), (["--no-such-option"], 1),
        (["-u", "no-such-user-here"], 1),
        (["-o", "/nonexistent/dir/out"], 7), (["-P", "/nonexistent/dir/s.pid"], 2),
        (["-p", "/nonexistent/dir/c.pid"], 2), (["-p", "."], 2), (["-P", "."], 2),
    ]
    # An option at the end with its value missing, and no command at all.
    MISSING = [["-o"], ["-M"], ["-m"], ["-p"], ["-P"], ["-C"], ["-R"], ["-t"], ["-u"], ["-s"], ["-l"], ["-T"],
               ["--output-file"], ["--output-mask"], ["--title"], [], ["-S"], ["-r", "-o", "out"]]

    def test_malformed_values_get_their_statuses_and_start_nothing(self):
        ran = self.path("ran")
        cases = [(args + ["touch", ran], status) for args, status in self.REFUSED]
        cases += [(args, 1) for args in self.MISSING]
        for args, status in cases:
            with self.subTest(args=args):
                result = self.procward(*args)
                self.assertGreaterEqual(result.returncode, 0, "ended by a signal")
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stderr, "a message says why")
                self.assertFalse(os.path.exists(ran), "nothing ran")
                self.assertFalse(os.path.exists(self.path("out")), "nothing was created")

    def test_starting_directory_that_cannot_be_opened_ends_the_start(self):
        """With -c, the directory procward was started in is what a reopen of
        a relative output file and a relative command path are found from:
        when it cannot be held, the start fails rather than using /."""
        if is_static(PROCWARD):
            self.skipTest("the open is failed by a preloaded library, and a static binary loads none")
        env = dict(self.env, LD_PRELOAD=FAIL_OPEN, PROCWARD_FAIL_OPEN=".")
        ran = self.path("ran")
        with open(self.path("run.sh"), "w") as f:
            f.write('#!/bin/sh\ntouch "%s"\n' % ran)
        os.chmod(self.path("run.sh"), 0o755)
        cases = [
            (["-c", "-H", "-o", "out", "touch", ran], 7),
            (["-c", "-o", self.path("out"), "./run.sh"], 1),
            (["-c", "./run.sh"], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = self.procward(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stderr.startswith(b"procward: starting directory: "), result.stderr)
                self.assertTrue(result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1, result.stderr)
                left = [name for name in os.listdir(self.dir) if not name.startswith("procward.")]
                self.assertEqual(left, ["run.sh"], "nothing was created, nothing ran")

    def test_long_title_and_argument(self):
        out = self.path("out")
        title = b"T" * 100_000
        argument = b"A" * 100_000
        supervisor = self.supervise("-t", title, "-o", out, "sh", "-c", 'printf "%s\\n" "$1"; exec sleep 60',
                                    "sh", argument)
        child = self.child()
        wait_for(lambda: read_file(out) == argument + b"\n", what="the argument relayed whole")
        full = b"procward: " + title + b"[%d]" % child
        shown = wait_for(lambda: (lambda c: c if c.startswith(full[:1000]) else None)(cmdline(supervisor)),
                         what="the title")
        self.assertTrue(shown.endswith(b"\0") and shown.count(b"\0") == 1, shown[-40:])
        self.assertTrue(full.startswith(shown[:-1]), "the title, cut to fit")
        ps = subprocess.run(["ps", "-o", "args=", "-p", str(supervisor)], capture_output=True)
        self.assertTrue(ps.stdout.startswith(full[:100]), ps.stdout[:120])
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)

    def test_bytes_that_are_not_utf8_pass_unchanged(self):
        out = self.path("out")
        data = bytes(range(256)) * 4 + b"\n\xff\xfe\xc3\x28 not utf-8 \x80\n" + b"\xf0\x28\x8c\xbc"
        with open(self.path("bytes"), "wb") as f:
            f.write(data)
        supervisor = self.supervise("-o", out, "cat", self.path("bytes"))
        self.assert_ended_cleanly(supervisor)
        self.assertEqual(read_file(out), data, "relayed byte for byte")

        title = b"\xff\xfe title \x80\xc3\x28"
        argument = b"\xc3\x28 argument \xff\xa0\xa1"
        supervisor = self.supervise("-t", title, "-o", out, "sh", "-c", 'printf "%s\\n" "$1"; exec sleep 60',
                                    "sh", argument)
        child = self.child()
        wait_for(lambda: read_file(out) == data + argument + b"\n", what="the argument relayed")
        wait_for(lambda: cmdline(supervisor) == b"procward: " + title + b"[%d]\0" % child, what="the title")
        os.kill(supervisor, signal.SIGTERM)
        self.assert_ended_cleanly(supervisor)


if __name__ == "__main__":
    unittest.main()
