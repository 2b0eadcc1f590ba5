"""procward among the programs it meets on a host: rsyslogd receiving its
messages, logrotate rotating its output file, pkill and start-stop-daemon
reading its pidfiles. Each test skips when its program is not installed;
the rsyslogd tests also need a private mount namespace, whose /dev is a
tmpfs with the real devices and whose /dev/log belongs to an rsyslogd of
the test's own."""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
import unittest

from namespace import private_dev, run_forked
from support import (DEADLINE, PROCWARD, ProcwardTestCase, alive, become_subreaper, comm, read_file, read_pid,
                     unstamped, wait_exit, wait_for, wait_gone)


def setUpModule():
    become_subreaper()


SYSTEM_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin", "/sbin"])


def find_program(case, name):
    path = shutil.which(name, path=SYSTEM_PATH)
    if path is None:
        case.skipTest("%s is not installed" % name)
    return path


def reaper(pid):
    """Collects the exit status of the reparented pid in a thread: a
    zombie supervisor still counts as running for start-stop-daemon."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    future = pool.submit(wait_exit, pid, DEADLINE * 2)
    pool.shutdown(wait=False)
    return future


# The mount namespace, as the syslog tests make it.

# Control characters are kept as sent and the record is JSON, so a message
# of several lines stays one line of the file. The rate limit would drop a
# steady writer's lines.
RSYSLOG_CONF = """\
%s
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
template(name="record" type="list" option.jsonf="on") {
    property(outname="facility" name="syslogfacility" format="jsonf")
    property(outname="severity" name="syslogseverity" format="jsonf")
    property(outname="tag" name="syslogtag" format="jsonf")
    property(outname="program" name="programname" format="jsonf")
    property(outname="pid" name="procid" format="jsonf")
    property(outname="msg" name="msg" format="jsonf")
}
*.* action(type="omfile" file="%s" template="record")
"""
KEEP_CONTROL_CHARACTERS = 'global(parser.escapeControlCharactersOnReceive="off")'


COUNTER = 'i=0; while :; do echo "n $i"; i=$((i+1)); sleep 0.05; done'
NUMBERED = re.compile(r"n (\d+)")


def numbers(texts):
    """The line numbers COUNTER wrote, in the order of the given texts."""
    return [int(m.group(1)) for text in texts for m in NUMBERED.finditer(text)]


class Rsyslogd:
    """An rsyslogd of the test's own at /dev/log, writing one JSON record
    per message to a file; stopped and started again as on a host."""

    def __init__(self, case, program, escape=False):
        """escape: as rsyslogd is configured by default, a newline inside a
        message is filed as "#012"."""
        self.case = case
        self.program = program
        self.output = case.path("syslog.json")
        self.conf = case.path("rsyslog.conf")
        self.pidfile = case.path("rsyslogd.pid")
        self.process = None
        self.starts = 0
        with open(self.conf, "w") as f:
            f.write(RSYSLOG_CONF % ("" if escape else KEEP_CONTROL_CHARACTERS, self.output))

    def start(self):
        self.starts += 1
        self.log = self.case.path("rsyslogd.%d.log" % self.starts)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([self.program, "-n", "-f", self.conf, "-i", self.pidfile],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.case.env)
        wait_for(self.accepting, what="rsyslogd to take /dev/log")

    def accepting(self):
        if self.process.poll() is not None:
            raise AssertionError("rsyslogd ended with %d: %r" % (self.process.returncode, read_file(self.log)))
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            probe.connect("/dev/log")
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def stop(self):
        """Ends rsyslogd, which writes out what it has received first."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("rsyslogd did not end on SIGTERM")

    def records(self, pid):
        """The records of messages sent by pid, complete lines only."""
        data = read_file(self.output) or b""
        found = []
        for line in data.split(b"\n")[:-1]:
            record = json.loads(line)
            if record["pid"] == str(pid):
                found.append(record)
        return found


class Rsyslog(ProcwardTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace with its own /dev/log needs root")
        self.rsyslogd = find_program(self, "rsyslogd")
        super().setUp()
        self.addCleanup(self.kill_stray_rsyslogd)

    def kill_stray_rsyslogd(self):
        """The namespace process stops its rsyslogd; this is for one that
        outlived a namespace process killed on its deadline."""
        pid = read_pid(self.path("rsyslogd.pid"))
        if pid is not None and comm(pid) == "rsyslogd":
            os.kill(pid, signal.SIGKILL)
            wait_gone(pid)

    def in_namespace(self, scenario, escape=False):
        """Runs scenario(rsyslogd) in a forked process inside a private mount
        namespace; returns what it returned, passed back as JSON. The forked
        process is a subreaper of its own, so the supervisors it starts are
        its children."""
        def body():
            private_dev(self.path("realdev"))
            become_subreaper()
            daemon = Rsyslogd(self, self.rsyslogd, escape)
            try:
                return scenario(daemon)
            finally:
                daemon.stop()
        return run_forked(self, body)

    def test_records_carry_facility_severity_tag_and_pid(self):
        # The gate holds the last write until the first one has been logged,
        # so the two are certainly two reads.
        cases = [
            (["-S"], 3, 5, "procward"),
            (["-T", "mytag"], 3, 5, "mytag"),
            (["-l", "local2", "-s", "err"], 18, 3, "procward"),
        ]
        script = "printf 'a\\nb\\n'; read go < \"$0\"; printf 'c\\n'"

        def scenario(daemon):
            daemon.start()
            runs = []
            for number, (args, _, _, _) in enumerate(cases):
                gate = self.path("gate.%d" % number)
                os.mkfifo(gate)
                supervisor = self.start_supervisor(*args, "sh", "-c", script, gate,
                                                   pidfile=self.path("supervisor.%d.pid" % number))
                wait_for(lambda: daemon.records(supervisor), what="the first message in rsyslogd's file")
                with open(gate, "w") as f:
                    f.write("go\n")
                runs.append({"pid": supervisor, "status": wait_exit(supervisor)})
            daemon.stop()
            for run in runs:
                run["records"] = daemon.records(run["pid"])
            return runs

        for (args, facility, severity, tag), run in zip(cases, self.in_namespace(scenario)):
            with self.subTest(args=args):
                self.assertEqual(run["status"], 1)
                # rsyslogd keeps the space after "TAG[PID]:" in the message
                # and drops one trailing newline.
                self.assertEqual([r["msg"] for r in run["records"]], [" a\nb", " c"],
                                 "one record per read, the lines of a read together")
                for record in run["records"]:
                    self.assertEqual(int(record["facility"]), facility)
                    self.assertEqual(int(record["severity"]), severity)
                    self.assertEqual(record["program"], tag)
                    self.assertEqual(record["tag"], "%s[%d]:" % (tag, run["pid"]))

    def test_a_burst_of_lines_is_as_many_records(self):
        # One write of 200 lines: a single read takes many of them, which
        # without --syslog-each-line share a record, filed with "#012".
        lines = ["line %d of the burst" % n for n in range(200)]
        script = "printf '%s\\n' " + " ".join("'%s'" % line for line in lines)
        cases = [(["--syslog-each-line", "-T", "burst", "-s", "warning"], True), (["-T", "burst", "-s", "warning"], False)]

        def scenario(daemon):
            daemon.start()
            runs = []
            for number, (args, _) in enumerate(cases):
                supervisor = self.start_supervisor(*args, "sh", "-c", script,
                                                   pidfile=self.path("supervisor.%d.pid" % number))
                runs.append({"pid": supervisor, "status": wait_exit(supervisor)})
            daemon.stop()
            for run in runs:
                run["records"] = daemon.records(run["pid"])
            return runs

        for (args, each_line), run in zip(cases, self.in_namespace(scenario, escape=True)):
            with self.subTest(args=args):
                self.assertEqual(run["status"], 1)
                messages = [r["msg"] for r in run["records"]]
                if not each_line:
                    self.assertTrue(any("#012" in m for m in messages), "lines of one read share a record")
                    continue
                self.assertEqual(messages, [" " + line for line in lines])
                for record in run["records"]:
                    self.assertEqual(int(record["facility"]), 3)
                    self.assertEqual(int(record["severity"]), 4)
                    self.assertEqual(record["tag"], "burst[%d]:" % run["pid"])

    def test_level_prefixes_are_the_severities_rsyslogd_files(self):
        lines = [("<3>error", 3, " error"), ("<7>debug", 7, " debug"), ("plain", 6, " plain"),
                 ("<8>no level", 6, " <8>no level"), ("<2>", 2, " ")]
        script = "printf '%s\\n' " + " ".join("'%s'" % line for line, _, _ in lines)

        def scenario(daemon):
            daemon.start()
            supervisor = self.start_supervisor("--syslog-each-line", "--syslog-level-prefix", "-l", "local2",
                                               "-s", "info", "sh", "-c", script)
            status = wait_exit(supervisor)
            daemon.stop()
            return {"status": status, "records": daemon.records(supervisor)}

        run = self.in_namespace(scenario)
        self.assertEqual(run["status"], 1)
        self.assertEqual([(int(r["severity"]), r["msg"]) for r in run["records"]],
                         [(severity, msg) for _, severity, msg in lines])
        for record in run["records"]:
            self.assertEqual(int(record["facility"]), 18, "the facility as given")

    def test_first_message_after_a_quiet_restart_arrives(self):
        # Nothing is sent while rsyslogd is down: the next message meets a
        # connection to the old rsyslogd, and only glibc's reconnect and
        # second send bring it to the new one.
        script = "printf 'one\\n'; read go < \"$0\"; printf 'two\\n'; read go < \"$1\"; printf 'three\\n'"

        def scenario(daemon):
            gates = [self.path("gate.%d" % n) for n in (0, 1)]
            for gate in gates:
                os.mkfifo(gate)
            relay = self.path("relay.log")
            daemon.start()
            supervisor = self.start_supervisor("-S", "-o", relay, "sh", "-c", script, *gates)
            messages = lambda: [r["msg"] for r in daemon.records(supervisor)]
            wait_for(lambda: messages() == [" one"], what="the message before the restart")
            daemon.stop()
            daemon.start()
            # procward writes the file after its syslog() call returns.
            for gate, relayed in zip(gates, (b"one\ntwo\n", b"one\ntwo\nthree\n")):
                with open(gate, "w") as f:
                    f.write("go\n")
                wait_for(lambda: read_file(relay) == relayed, what="the line after the restart relayed")
            status = wait_exit(supervisor)
            daemon.stop()
            return {"status": status, "messages": messages()}

        run = self.in_namespace(scenario)
        self.assertEqual(run["status"], 1)
        self.assertEqual(run["messages"], [" one", " two", " three"])

    def test_lines_sent_once_rsyslogd_is_back_all_arrive(self):
        # glibc's syslog() closes the socket when a send fails, connects
        # again on the next message and sends it once more; so a supervisor
        # that outlives rsyslogd, or starts before it, loses only what it
        # sends while no one listens.
        cases = [("restarted", True), ("started after procward", False)]

        def scenario(daemon, up_at_start):
            relay = self.path("relay.%d.log" % up_at_start)
            relayed = lambda: numbers((read_file(relay) or b"").decode().splitlines())
            if up_at_start:
                daemon.start()
            supervisor = self.start_supervisor("-S", "-T", "counter", "-o", relay, "sh", "-c", COUNTER,
                                               pidfile=self.path("supervisor.%d.pid" % up_at_start))
            logged = lambda: numbers(r["msg"] for r in daemon.records(supervisor))
            before = []
            if up_at_start:
                wait_for(lambda: len(logged()) >= 5, what="messages before the stop")
                daemon.stop()
                before = logged()
            seen = len(relayed())
            wait_for(lambda: len(relayed()) >= seen + 10, what="lines relayed while rsyslogd is down")
            down_alive = alive(supervisor)
            daemon.start()
            # The line after this one may have been sent just before
            # rsyslogd took the socket; every later one was sent after.
            last_relayed_when_up = relayed()[-1]
            last_before = before[-1] if before else -1
            first_back = wait_for(lambda: [n for n in logged() if n > last_before][:1],
                                  what="a message after rsyslogd came back")[0]
            wait_for(lambda: logged()[-1] >= first_back + 40, what="messages after rsyslogd came back")
            os.kill(supervisor, signal.SIGTERM)
            status = wait_exit(supervisor)
            daemon.stop()
            return {"before": before, "logged": logged(), "relayed": relayed(), "first_back": first_back,
                    "last_relayed_when_up": last_relayed_when_up, "down_alive": down_alive, "status": status}

        runs = self.in_namespace(lambda daemon: [scenario(daemon, up) for _, up in cases])
        for (name, _), run in zip(cases, runs):
            with self.subTest(rsyslogd=name):
                self.assertTrue(run["down_alive"], "the supervisor keeps running while rsyslogd is down")
                self.assertEqual(run["status"], 1)
                relayed, logged = run["relayed"], run["logged"]
                self.assertEqual(relayed, list(range(len(relayed))), "the file has every line")
                self.assertEqual(run["before"], list(range(len(run["before"]))))
                self.assertEqual(logged, sorted(set(logged)), "no line twice, none out of order")
                first_back = run["first_back"]
                self.assertEqual([n for n in logged if n >= first_back], list(range(first_back, relayed[-1] + 1)),
                                 "every line from the first one logged after the restart to the last one")
                self.assertLessEqual(first_back, run["last_relayed_when_up"] + 2,
                                     "the first message after rsyslogd came back reconnects")


class Logrotate(ProcwardTestCase):
    LINES = 2000
    ROTATIONS = 3

    def test_rename_and_sighup_rotation_keeps_every_line_once(self):
        for stamps in (False, True):
            with self.subTest(log_timestamps=stamps):
                self.rotate_while_writing(["--log-timestamps"] if stamps else [], "%d." % stamps)

    def rotate_while_writing(self, options, prefix):
        logrotate = find_program(self, "logrotate")
        log, pidfile = self.path(prefix + "app.log"), self.path(prefix + "s.pid")
        conf, state = self.path(prefix + "logrotate.conf"), self.path(prefix + "logrotate.state")
        # logrotate refuses a directory or configuration others may write.
        os.chmod(self.dir, 0o755)
        with open(conf, "w") as f:
            f.write("%s {\n    rotate 5\n    missingok\n    nocompress\n    postrotate\n"
                    "        kill -HUP $(cat %s)\n    endscript\n}\n" % (log, shlex.quote(pidfile)))
        os.chmod(conf, 0o644)

        def lines_in(path):
            return (read_file(path) or b"").count(b"\n")

        writer = 'i=0; while [ $i -lt %d ]; do echo "line $i"; i=$((i+1)); sleep 0.002; done' % self.LINES
        since = time.time()
        supervisor = self.start_supervisor("-H", *options, "-o", log, "sh", "-c", writer, pidfile=pidfile)
        for rotation in range(self.ROTATIONS):
            wait_for(lambda: lines_in(log) >= self.LINES // 8, what="lines before rotation %d" % rotation)
            result = subprocess.run([logrotate, "-f", "-s", state, conf], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=DEADLINE, env=self.env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.exists(log + ".1"), result.stderr)
            wait_for(lambda: os.path.exists(log), what="the file reopened after SIGHUP")
        self.assertEqual(wait_exit(supervisor, timeout=DEADLINE * 4), 1)
        self.assertFalse(os.path.exists(pidfile))

        oldest_first = ["%s.%d" % (log, n) for n in range(self.ROTATIONS, 0, -1)] + [log]
        self.assertFalse(os.path.exists("%s.%d" % (log, self.ROTATIONS + 1)))
        contents = [read_file(path) for path in oldest_first]
        for path, data in zip(oldest_first, contents):
            self.assertTrue(data, "%s holds lines" % path)
        if options:
            # Every line of every file stamped, its first byte too.
            contents = [unstamped(data, since, time.time()) for data in contents]
        self.assertEqual(b"".join(contents), b"".join(b"line %d\n" % i for i in range(self.LINES)),
                         "each line in one file only, the files in order")


class PidfileReaders(ProcwardTestCase):
    def supervise(self, *args):
        """A supervisor with both pidfiles and a sleeping child; returns
        their pids once the child runs the command."""
        self.supervisor_pidfile, self.child_pidfile = self.path("s.pid"), self.path("child.pid")
        supervisor = self.start_supervisor("-p", self.child_pidfile, "-o", self.path("out"), *args,
                                           pidfile=self.supervisor_pidfile)
        child = wait_for(lambda: read_pid(self.child_pidfile), what="child pidfile")
        wait_for(lambda: comm(child) == "sleep", what="the child to run sleep")
        return supervisor, child

    def assert_gone(self, supervisor, child, status):
        self.assertEqual(status, 1, "every end of the supervisor has status 1")
        wait_gone(child)
        self.assertFalse(os.path.exists(self.supervisor_pidfile))
        self.assertFalse(os.path.exists(self.child_pidfile))

    def test_pkill_signals_the_process_of_a_locked_pidfile(self):
        pkill = find_program(self, "pkill")
        # -L refuses a pidfile no one holds locked: a pass below shows the
        # lock as well as the pid.
        unlocked = subprocess.Popen(["sleep", "60"], env=self.env)
        self.addCleanup(unlocked.wait)
        self.addCleanup(unlocked.kill)
        with open(self.path("unlocked-pidfile"), "w") as f:
            f.write("%d\n" % unlocked.pid)
        refused = subprocess.run([pkill, "-L", "-F", self.path("unlocked-pidfile")], capture_output=True,
                                 timeout=DEADLINE)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIsNone(unlocked.poll())

        for target in ("child", "supervisor"):
            with self.subTest(pidfile=target):
                supervisor, child = self.supervise("sleep", "60")
                pidfile = self.child_pidfile if target == "child" else self.supervisor_pidfile
                result = subprocess.run([pkill, "-L", "-F", pidfile], capture_output=True, timeout=DEADLINE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_gone(supervisor, child, wait_exit(supervisor))

    def test_start_stop_daemon_stops_the_supervisor(self):
        ssd = find_program(self, "start-stop-daemon")
        supervisor, child = self.supervise("sleep", "60")
        status = reaper(supervisor)
        result = subprocess.run([ssd, "--stop", "--pidfile", self.supervisor_pidfile, "--retry", "TERM/5"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_gone(supervisor, child, status.result())

    def test_start_stop_daemon_stops_a_service_that_ignores_sigterm(self):
        ssd = find_program(self, "start-stop-daemon")
        background_pidfile = self.path("background.pid")
        supervisor, child = self.supervise("--stop-timeout", "1", "--kill-group", "sh", "-c",
                                           'trap "" TERM; sleep 100 & echo $! > "$0"; exec sleep 100',
                                           background_pidfile)
        background = wait_for(lambda: read_pid(background_pidfile), what="the background process")
        status = reaper(supervisor)
        result = subprocess.run([ssd, "--stop", "--pidfile", self.supervisor_pidfile, "--retry", "TERM/5/KILL/5"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_gone(supervisor, child, status.result())
        self.assertFalse(alive(background))

    def test_init_script_starts_reports_and_stops_procward(self):
        ssd = find_program(self, "start-stop-daemon")
        self.supervisor_pidfile, self.child_pidfile = self.path("s.pid"), self.path("child.pid")
        script = self.path("initscript")
        with open(script, "w") as f:
            f.write("""#!/bin/sh
SSD=%s
PROCWARD=%s
PIDFILE=%s
CHILDPID=%s
LOG=%s
case "$1" in
start) exec "$SSD" --start --quiet --pidfile "$PIDFILE" --exec "$PROCWARD" -- \\
        -P "$PIDFILE" -p "$CHILDPID" -o "$LOG" sleep 60 ;;
stop) exec "$SSD" --stop --quiet --pidfile "$PIDFILE" --retry TERM/5 ;;
status) exec "$SSD" --status --pidfile "$PIDFILE" ;;
*) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
""" % tuple(map(shlex.quote, (ssd, os.path.realpath(PROCWARD), self.supervisor_pidfile, self.child_pidfile,
                            self.path("out")))))
        os.chmod(script, 0o755)
        self.actions = 0

        def action(name):
            """The script's status; its streams go to files, which the
            detached supervisor may keep open."""
            self.actions += 1
            with open(self.path("%s.%d.out" % (name, self.actions)), "w+b") as out:
                result = subprocess.run([script, name], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        env=self.env, timeout=DEADLINE)
                out.seek(0)
                return result.returncode, out.read()

        self.assertEqual(action("status")[0], 3, "not running")
        self.assertEqual(action("start"), (0, b""))
        supervisor = wait_for(lambda: read_pid(self.supervisor_pidfile), what="supervisor pidfile")
        status = reaper(supervisor)
        child = wait_for(lambda: read_pid(self.child_pidfile), what="child pidfile")
        self.assertEqual(action("status")[0], 0, "running")

        # start-stop-daemon finds the running supervisor by pidfile and
        # executable and never runs procward again (procward's own refusal
        # would be status 3).
        self.assertEqual(action("start"), (1, b""))
        self.assertEqual(read_pid(self.supervisor_pidfile), supervisor)
        self.assertTrue(alive(supervisor) and alive(child))

        self.assertEqual(action("stop")[0], 0)
        self.assert_gone(supervisor, child, status.result())
        self.assertEqual(action("status")[0], 3, "not running")
        self.assertEqual(action("stop")[0], 1, "nothing to stop")


if __name__ == "__main__":
    unittest.main()
