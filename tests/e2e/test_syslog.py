"""Output sent to syslog, through the built binary. Each test runs in a
forked process inside a private mount namespace whose /dev is a tmpfs
holding the real null, zero, ... devices and a datagram socket of the test's
own at /dev/log, so glibc's syslog() reaches the test and no system log."""

import os
import socket
import stat
import unittest

from namespace import parse_datagram, private_dev, receive, run_forked
from support import DEADLINE, ProcwardTestCase, alive, read_file, read_pid, release, wait_for

class Syslog(ProcwardTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace with its own /dev/log needs root")
        super().setUp()
        self.supervised = 0

    def in_namespace(self, scenario):
        """Runs scenario(listener) in a forked process inside a private mount
        namespace, listener being the socket bound at its /dev/log; returns
        what the scenario returned, passed back as JSON."""
        def body():
            private_dev(self.path("realdev"))
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listener:
                listener.bind("/dev/log")
                return scenario(listener)
        return run_forked(self, body)

    # The pieces below run inside the namespace.

    def start(self, args, script):
        """procward -P PIDFILE ARGS sh -c SCRIPT, the script held at its start
        until release(): a quick child would let the supervisor end, pidfile
        and all, before its pid could be read. Reading "$1" in the script
        waits for the second release(). Each wait has a FIFO of its own: a
        writer still closing would let a second read of the same one through."""
        self.supervised += 1
        run = {"pidfile": self.path("supervisor.%d.pid" % self.supervised),
               "gates": [self.path("gate.%d.%d" % (self.supervised, step)) for step in (0, 1)],
               "stdout": self.path("stdout.%d" % self.supervised)}
        for gate in run["gates"]:
            os.mkfifo(gate)
        with open(run["stdout"], "wb") as out:
            result = self.procward("-P", run["pidfile"], *args, "sh", "-c", 'read go < "$0"; ' + script,
                                   *run["gates"], stdout=out)
        if result.returncode != 0:
            raise AssertionError("procward %s: status %d, %r" % (args, result.returncode, result.stderr))
        run["pid"] = wait_for(lambda: read_pid(run["pidfile"]), what="supervisor pidfile")
        return run

    @staticmethod
    def release(run, step=0):
        """Lets the script past its wait number STEP."""
        release(run["gates"][step])

    def supervise(self, listener, args, script, gated=False):
        """Runs the script under procward until the supervisor ends with it;
        gated, the script's wait on "$1" is released once a first message has
        arrived. Returns what the supervisor sent and wrote."""
        run = self.start(args, script)
        sockets = self.sockets_of(run["pid"])
        got = []
        self.release(run)
        if gated:
            receive(listener, got, lambda: got)
            self.release(run, 1)
        receive(listener, got, lambda: not os.path.exists(run["pidfile"]) and not alive(run["pid"]))
        # Its last messages were queued before it ended.
        listener.setblocking(False)
        while True:
            try:
                got.append(listener.recv(65536))
            except BlockingIOError:
                break
        return {"pid": run["pid"], "datagrams": [d.decode("latin-1") for d in got],
                "stdout": read_file(run["stdout"]).decode("latin-1"), "sockets": sockets}

    @staticmethod
    def sockets_of(pid):
        count = 0
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if stat.S_ISSOCK(os.stat("/proc/%d/fd/%s" % (pid, fd)).st_mode):
                    count += 1
            except FileNotFoundError:
                pass
        return count

    # The tests.

    def assert_messages(self, run, priority, tag, messages):
        parsed = [parse_datagram(d.encode("latin-1")) for d in run["datagrams"]]
        self.assertEqual([p[3] for p in parsed], messages)
        for got_priority, got_tag, got_pid, _ in parsed:
            self.assertEqual(got_priority, priority)
            self.assertEqual(got_tag, tag)
            self.assertEqual(got_pid, run["pid"], "the supervisor sends the messages")
        self.assertEqual(run["stdout"], "", "with syslog in use, standard output is left alone")

    def test_priority_and_tag(self):
        cases = [
            (["-S"], (3 << 3) | 5, "procward"),
            (["-T", "mytag"], (3 << 3) | 5, "mytag"),
            (["-l", "local3", "-s", "err"], (19 << 3) | 3, "procward"),
            (["-l", "mark"], 192 | 5, "procward"),
            (["-s", "debug"], (3 << 3) | 7, "procward"),
            (["--syslog-facility", "local7", "--syslog-priority", "warning", "--syslog-tag", "long.tag"],
             (23 << 3) | 4, "long.tag"),
        ]
        runs = self.in_namespace(
            lambda listener: [self.supervise(listener, args, "printf 'hello\\n'") for args, _, _ in cases])
        for (args, priority, tag), run in zip(cases, runs):
            with self.subTest(args=args):
                self.assert_messages(run, priority, tag, [b"hello\n"])

    def test_a_give_up_is_a_record_of_its_own_at_err(self):
        (run,) = self.in_namespace(
            lambda listener: [self.supervise(listener, ["-S", "--restart-on", "failure"], "printf 'bye\\n'")])
        parsed = [parse_datagram(d.encode("latin-1")) for d in run["datagrams"]]
        self.assertEqual([(priority, message) for priority, _, _, message in parsed],
                         [((3 << 3) | 5, b"bye\n"),
                          ((3 << 3) | 3, b"not restarting: exit status 0 (--restart-on=failure)")])

    def test_lines_of_one_read_are_one_message(self):
        cases = [
            ("printf 'a\\nb\\nc\\n'", [b"a\nb\nc\n"]),
            ("printf '100%%s %%d\\n'", [b"100%s %d\n"]),
            ("printf 'whole\\ntail'", [b"whole\n", b"tail"]),
            ("printf 'no newline at all'", [b"no newline at all"]),
            # One write, one read, one record: not cut to a datagram of 1024.
            ("printf '%4000s\\n' ''", [b" " * 4000 + b"\n"]),
            # The record ends at a NUL, as a "%.*s" of the chunk does.
            ("printf 'be\\000fore\\n'", [b"be"]),
        ]
        runs = self.in_namespace(lambda listener: [self.supervise(listener, ["-S"], script) for script, _ in cases])
        for (script, messages), run in zip(cases, runs):
            with self.subTest(script=script):
                self.assert_messages(run, 29, "procward", messages)

    def test_separate_reads_are_separate_messages_in_syslog_and_file(self):
        out = self.path("out.log")
        script = 'printf "one\\n"; read go < "$1"; printf "two\\nend"'
        runs = self.in_namespace(lambda listener: [
            self.supervise(listener, args, script, gated=True) for args in (["-S"], ["-S", "-o", out])])
        for run in runs:
            self.assert_messages(run, 29, "procward", [b"one\n", b"two\n", b"end"])
        self.assertEqual(read_file(out), b"one\ntwo\nend")

    def test_a_stream_server_gets_records_ended_by_nul(self):
        def body():
            private_dev(self.path("realdev"))
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
                listener.bind("/dev/log")
                listener.listen(4)
                listener.settimeout(DEADLINE)
                run = self.start(["-T", "t" * 300], "printf 'one\\n'; read go < \"$1\"; printf 'two'")
                connection, _ = listener.accept()
                with connection:
                    self.release(run)
                    data = b""
                    connection.settimeout(0.05)

                    def records(count):
                        nonlocal data
                        try:
                            data += connection.recv(65536)
                        except socket.timeout:
                            pass
                        return data.count(b"\0") >= count
                    # Two reads, two records.
                    wait_for(lambda: records(1), interval=0, what="the first record")
                    self.release(run, 1)
                    wait_for(lambda: records(2), interval=0, what="the second record")
                return {"pid": run["pid"], "data": data.decode("latin-1")}
        run = run_forked(self, body)
        records = run["data"].encode("latin-1").split(b"\0")
        self.assertEqual(records[2:], [b""], "each record ends with a NUL, nothing else follows")
        parsed = [parse_datagram(r) for r in records[:2]]
        self.assertEqual([(p[0], p[1], p[2], p[3]) for p in parsed],
                         [(29, "t" * 300, run["pid"], b"one\n"), (29, "t" * 300, run["pid"], b"two")])
    def test_each_line_is_a_message_of_its_own(self):
        out = self.path("out.log")
        cut = "head -c 5000 /dev/zero | tr '\\0' x; "
        cases = [
            ("printf 'a\\nb\\n\\nc\\n'", [b"a", b"b", b"", b"c"]),
            (cut + "printf '\\nend\\n'", [b"x" * 4095, b"x" * 905, b"end"]),
            ("printf 'a\\0b\\nc\\n\\0\\nd'", [b"a", b"c", b"", b"d"]),
            ("printf '100%%s %%d\\n'", [b"100%s %d"]),
        ]
        runs = self.in_namespace(lambda listener: [
            self.supervise(listener, ["--syslog-each-line", "-o", out + str(n)], script)
            for n, (script, _) in enumerate(cases)] + [
            self.supervise(listener, ["--syslog-each-line", "-T", "lines", "-s", "err"], "printf 'one\\ntwo\\n'"),
            self.supervise(listener, ["--syslog-each-line", "-s", "none"], "printf 'quiet\\n'"),
        ])
        for (script, messages), run in zip(cases, runs):
            with self.subTest(script=script):
                self.assert_messages(run, 29, "procward", messages)
        self.assertEqual(read_file(out + "2"), b"a\0b\nc\n\0\nd", "the file gets every byte")
        self.assert_messages(runs[-2], (3 << 3) | 3, "lines", [b"one", b"two"])
        self.assertEqual(runs[-1]["datagrams"], [])

    def test_level_prefixes_choose_the_priority_of_a_record(self):
        daemon, local3 = 3 << 3, 19 << 3
        out = self.path("out.log")
        # The rest of a line cut at 4095 bytes begins inside that line: its
        # "<4>" is text.
        cut = "printf '<3>'; head -c 4092 /dev/zero | tr '\\0' x; printf '<4>rest\\n'"
        lines = "printf '<3>err\\n<7>dbg\\nplain\\n<8>eight\\n<3 no\\n\\n<0>\\n<6>a\\0b\\n'"
        cases = [
            # One record a line, each at its own prefix's priority.
            (["--syslog-each-line", "--syslog-level-prefix"], lines,
             [(daemon | 3, b"err"), (daemon | 7, b"dbg"), (daemon | 5, b"plain"), (daemon | 5, b"<8>eight"),
              (daemon | 5, b"<3 no"), (daemon | 5, b""), (daemon | 0, b""), (daemon | 6, b"a")]),
            # One record a chunk, by the prefix of its first line; the
            # facility as given, the others' prefixes left in the text.
            (["--syslog-level-prefix", "-l", "local3", "-s", "info"], "printf '<2>crit\\n<7>dbg\\n'",
             [(local3 | 2, b"crit\n<7>dbg\n")]),
            (["--syslog-level-prefix", "-s", "info"], "printf 'plain\\n<2>crit\\n'",
             [(daemon | 6, b"plain\n<2>crit\n")]),
            (["--syslog-level-prefix"], cut, [(daemon | 3, b"x" * 4092), (daemon | 5, b"<4>rest\n")]),
            (["--syslog-level-prefix", "--syslog-each-line"], cut, [(daemon | 3, b"x" * 4092), (daemon | 5, b"<4>rest")]),
            # Without the option a prefix is text.
            (["--syslog-each-line"], "printf '<3>err\\n'", [(daemon | 5, b"<3>err")]),
            # none sends nothing, prefixes or not.
            (["--syslog-level-prefix", "-s", "none"], "printf '<3>err\\n'", []),
        ]
        runs = self.in_namespace(lambda listener: [
            self.supervise(listener, args + ["-o", out + str(n)], script)
            for n, (args, script, _) in enumerate(cases)])
        for n, ((args, script, records), run) in enumerate(zip(cases, runs)):
            with self.subTest(args=args, script=script):
                parsed = [parse_datagram(d.encode("latin-1")) for d in run["datagrams"]]
                self.assertEqual([(p[0], p[3]) for p in parsed], records)
        self.assertEqual(read_file(out + "0"), b"<3>err\n<7>dbg\nplain\n<8>eight\n<3 no\n\n<0>\n<6>a\0b\n",
                         "the file keeps the prefixes")
        self.assertEqual(read_file(out + "3"), b"<3>" + b"x" * 4092 + b"<4>rest\n")

    def test_none_priority_sends_nothing(self):
        out = self.path("out.log")
        quiet, with_file = self.in_namespace(lambda listener: [
            self.supervise(listener, ["-s", "none"], "printf 'quiet\\n'"),
            self.supervise(listener, ["-s", "none", "-o", out], "printf 'one\\n'; printf 'two\\nend'"),
        ])
        for run in (quiet, with_file):
            self.assertEqual(run["datagrams"], [])
            self.assertEqual(run["stdout"], "", "syslog is still in use: standard output is left alone")
            self.assertGreaterEqual(run["sockets"], 1, "the syslog connection is opened all the same")
        self.assertEqual(read_file(out), b"one\ntwo\nend")


if __name__ == "__main__":
    unittest.main()
