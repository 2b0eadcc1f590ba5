"""The units procward ships (doc/examples), under a real systemd: the
host's own, booted as PID 1 of private namespaces by the sandbox that lies
beside the source tree (../shared/systemd-sandbox from its top). Each unit is
started, reloaded, stopped and restarted; after a stop it is inactive and
nothing of it runs; its main process is the supervisor."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from support import PROCWARD, read_file, wait_for

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SANDBOX = os.path.normpath(os.path.join(SOURCE, "..", "shared", "systemd-sandbox"))
UNITS = os.path.join(SOURCE, "doc", "examples")
BUILD = os.path.dirname(os.path.realpath(PROCWARD))
NAME = "procward-e2e-%d" % os.getpid()
# What the sandbox says when it will not run here: then there is nothing to test.
REFUSALS = ("runs systemd as PID 1", "must run as root", "no cgroup v2 hierarchy")

# The service: says when it starts, with the NOTIFY_SOCKET it got, and when
# it is told to reload; notifies when it has a socket to notify; ends by
# the stop's SIGTERM, as a daemon without a handler for it does.
DAEMON = r"""#!/bin/sh
trap 'echo "reloaded $$" >> "$0.reloads"' HUP
trap 'kill $! 2>/dev/null; trap - TERM; kill -TERM $$' TERM
echo "mydaemon $$ started, NOTIFY_SOCKET=$NOTIFY_SOCKET" | tee -a "$0.starts"
if [ -n "$NOTIFY_SOCKET" ]; then
    systemd-notify --ready --status="mydaemon $$ serving" || echo "systemd-notify: $?" >> "$0.starts"
fi
while :; do sleep 1000 & wait $!; done
"""

# A service that says it is ready when it has a socket of procward's to say
# it to, and ends with status 3 a second after its start.
FAILING_DAEMON = r"""#!/bin/sh
echo "mydaemon $$ started" >> "$0.starts"
case "$NOTIFY_SOCKET" in @*) systemd-notify --ready ;; esac
sleep 1
exit 3
"""

# What systemd says when it kills what a stop left.
SYSTEMD_KILLS = ("with signal SIGKILL", "timed out. Killing")

SCRATCH = None


def sandbox(*args, timeout=120):
    return subprocess.run([SANDBOX, "-n", NAME, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def setUpModule():
    global SCRATCH
    if not os.path.exists(SANDBOX):
        raise unittest.SkipTest("no systemd sandbox at %s" % SANDBOX)
    if os.geteuid() != 0:
        raise unittest.SkipTest("the systemd sandbox needs root")
    SCRATCH = tempfile.mkdtemp(prefix="procward-units-")
    os.chmod(SCRATCH, 0o755)
    started = sandbox("start", "--bind-ro", BUILD, "--bind", SCRATCH)
    if started.returncode != 0:
        shutil.rmtree(SCRATCH, ignore_errors=True)
        if any(refusal in started.stderr for refusal in REFUSALS):
            raise unittest.SkipTest("the systemd sandbox refuses: " + started.stderr.strip().splitlines()[-1])
        raise AssertionError("systemd-sandbox start failed:\n" + started.stderr)


def tearDownModule():
    if SCRATCH is not None:
        stopped = sandbox("stop")
        shutil.rmtree(SCRATCH, ignore_errors=True)
        if stopped.returncode != 0:
            raise AssertionError("systemd-sandbox stop failed:\n" + stopped.stderr)


def localised(unit_text, daemon, replacements=()):
    """A shipped unit as the test runs it: the built procward, the test's
    daemon and log, and no limit on starts in a row."""
    for path, local in (("/usr/sbin/procward", PROCWARD), ("/usr/local/bin/mydaemon", daemon),
                        ("/var/log/mydaemon.log", os.path.join(SCRATCH, "mydaemon.log")), *replacements):
        unit_text = unit_text.replace(path, local)
    return unit_text.replace("[Unit]\n", "[Unit]\nStartLimitIntervalSec=0\n", 1)


class Units(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=SCRATCH)
        os.chmod(self.dir, 0o755)
        self.daemon = os.path.join(self.dir, "mydaemon")
        with open(self.daemon, "w") as f:
            f.write(DAEMON)
        os.chmod(self.daemon, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def install(self, shipped, name=None, replacements=()):
        """Installs doc/examples/SHIPPED, localised, as NAME; its name."""
        with open(os.path.join(UNITS, shipped)) as f:
            text = localised(f.read(), self.daemon, replacements)
        name = name or shipped
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        result = sandbox("install-unit", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.addCleanup(sandbox, "ctl", "stop", name)
        return name

    def ctl(self, *args):
        return sandbox("ctl", *args)

    def show(self, unit, *properties):
        result = self.ctl("show", "-p", ",".join(properties), unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)

    def processes(self):
        """(pid, parent, name) of every process in the sandbox but its own."""
        result = sandbox("exec", "ps", "-e", "-o", "pid=,ppid=,comm=")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [line.split(None, 2) for line in result.stdout.splitlines()]
        return [(int(pid), int(ppid), name) for pid, ppid, name in rows if name not in ("ps", "nsenter")]

    def ours(self):
        return [p for p in self.processes() if p[2] in ("procward", "mydaemon")]

    def read_inside(self, path):
        result = sandbox("exec", "cat", path)
        return result.stdout if result.returncode == 0 else None

    def daemon_lines(self, suffix):
        try:
            with open(self.daemon + suffix) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, unit, how="start"):
        """Starts (or restarts) the unit and returns its main process, the
        supervisor, and the child it runs."""
        result = self.ctl(how, unit)
        self.assertEqual(result.returncode, 0, result.stderr + self.journal(unit))
        state = self.show(unit, "ActiveState", "MainPID")
        self.assertEqual(state["ActiveState"], "active")
        main = int(state["MainPID"])
        procs = {pid: (ppid, name) for pid, ppid, name in self.processes()}
        self.assertEqual(procs.get(main, (0, None))[1], "procward", "MainPID names the supervisor: %r" % procs)
        children = wait_for(lambda: [pid for pid, (ppid, name) in
                                     {p: (pp, n) for p, pp, n in self.processes()}.items()
                                     if ppid == main and name == "mydaemon"], what="the supervised daemon")
        return main, children[0]

    def stop(self, unit):
        result = self.ctl("stop", unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        state = self.show(unit, "ActiveState", "Result")
        self.assertEqual((state["ActiveState"], state["Result"]), ("inactive", "success"), self.journal(unit))
        # The unit's cgroup is empty; what ended is reaped by systemd a moment later.
        wait_for(lambda: self.ours() == [], what="nothing of the unit left, not %r" % self.ours())

    def journal(self, unit):
        return sandbox("journal", "-u", unit, "-o", "cat").stdout

    def reload_forwarded(self, unit, child):
        result = self.ctl("reload", unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: "reloaded %d" % child in self.daemon_lines(".reloads"), what="the daemon's reload")

    def test_forking_unit(self):
        unit = self.install("mydaemon-forking.service")
        log = os.path.join(SCRATCH, "mydaemon.log")
        supervisor, child = self.start(unit)
        self.assertEqual(self.read_inside("/run/mydaemon/supervisor.pid"), "%d\n" % supervisor)
        self.assertEqual(self.read_inside("/run/mydaemon/child.pid"), "%d\n" % child)
        wait_for(lambda: b"mydaemon %d started" % child in (read_file(log) or b""), what="the daemon's line in the log")
        # A reload reopens the log: a rotated one is followed by a new file.
        os.rename(log, log + ".1")
        result = self.ctl("reload", unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: os.path.exists(log), what="the log opened anew")
        self.stop(unit)
        self.assertIsNone(self.read_inside("/run/mydaemon/supervisor.pid"))
        restarted, _ = self.start(unit, "restart")
        self.assertNotEqual(restarted, supervisor)
        self.stop(unit)

        # Every start: the pidfile names the supervisor by the time the
        # invoker has returned, which is when systemd reads it.
        for cycle in range(30):
            with self.subTest(cycle=cycle):
                supervisor, _ = self.start(unit)
                self.assertEqual(self.read_inside("/run/mydaemon/supervisor.pid"), "%d\n" % supervisor)
                self.stop(unit)
        journal = self.journal(unit)
        self.assertNotIn("Failed to parse PID", journal)
        self.assertNotIn("PID file", journal)

    def test_exec_unit(self):
        unit = self.install("mydaemon-exec.service")
        supervisor, child = self.start(unit)
        self.assertIn("mydaemon %d started, NOTIFY_SOCKET=" % child, self.daemon_lines(".starts"))
        self.reload_forwarded(unit, child)
        # The stop's SIGTERM ends the daemon, and procward by the same signal.
        self.stop(unit)
        restarted, child = self.start(unit, "restart")
        self.assertNotEqual(restarted, supervisor)
        self.reload_forwarded(unit, child)
        restarted_again, _ = self.start(unit, "restart")
        self.assertNotEqual(restarted_again, restarted)
        self.stop(unit)

    def test_notify_unit(self):
        unit = self.install("mydaemon-notify.service")
        supervisor, child = self.start(unit)
        # Active only once the daemon said so, with its own status; it told
        # procward, not the manager.
        self.assertEqual(self.show(unit, "StatusText")["StatusText"], "mydaemon %d serving" % child)
        (started,) = [line for line in self.daemon_lines(".starts") if line.startswith("mydaemon %d " % child)]
        socket = started.split("NOTIFY_SOCKET=", 1)[1]
        self.assertRegex(socket, r"^@[0-9a-f]{5}$")
        self.assertNotIn("systemd-notify", "\n".join(self.daemon_lines(".starts")))
        self.reload_forwarded(unit, child)
        self.stop(unit)
        restarted, child = self.start(unit, "restart")
        self.assertNotEqual(restarted, supervisor)
        self.assertEqual(self.show(unit, "StatusText")["StatusText"], "mydaemon %d serving" % child)
        self.stop(unit)

    def runs(self):
        return len([line for line in self.daemon_lines(".starts") if line.startswith("mydaemon ")])

    def in_restart_wait(self, supervisor, runs):
        """The supervisor waits to restart after its RUNS-th run."""
        def waiting():
            procs = self.processes()
            return (self.runs() == runs and
                    not [pid for pid, ppid, _ in procs if ppid == supervisor])
        wait_for(waiting, what="the restart wait")

    def kill_daemon(self, child):
        """kill -9 of the daemon, and of its sleep, which would hold the
        output pipe: the shell held still so that it forks no other."""
        killed = sandbox("exec", "sh", "-c", 'kill -STOP $1; kill -KILL $(ps -o pid= --ppid $1) $1', "sh", str(child))
        self.assertEqual(killed.returncode, 0, killed.stderr)

    def test_foreground_units_stopped_or_restarted_in_the_restart_wait_end_clean(self):
        # The run before the stop ended on its own: with status 3, or by a
        # kill -9; the stop finds no child and is a clean stop all the same.
        for shipped in ("mydaemon-exec.service", "mydaemon-notify.service"):
            for ending in ("exit 3", "kill -9"):
                with self.subTest(shipped=shipped, ending=ending):
                    if os.path.exists(self.daemon + ".starts"):
                        os.unlink(self.daemon + ".starts")
                    with open(self.daemon, "w") as f:
                        f.write(FAILING_DAEMON if ending == "exit 3" else DAEMON)
                    unit = self.install(shipped)
                    supervisor, child = self.start(unit)
                    if ending == "kill -9":
                        self.kill_daemon(child)
                    self.in_restart_wait(supervisor, 1)
                    self.stop(unit)
                    self.assertEqual(self.runs(), 1, "stopped before the restart")
                    # A restart in the wait stops as cleanly.
                    supervisor, child = self.start(unit)
                    if ending == "kill -9":
                        self.kill_daemon(child)
                    self.in_restart_wait(supervisor, 2)
                    failures = self.journal(unit).count("Failed with result")
                    self.start(unit, "restart")
                    self.assertEqual(self.journal(unit).count("Failed with result"), failures, self.journal(unit))
                    self.stop(unit)

    def forking_never_ready(self, name):
        """The forking unit whose command never becomes ready (--ready=fd:3)
        and ignores SIGTERM, given 1 s to stop and 3 s to start; its name."""
        command = '/bin/sh -c "trap \'\' TERM; exec sleep 1000"'
        return self.install("mydaemon-forking.service", name, (
            ("--ready=exec", "--ready=fd:3 --stop-timeout 1"),
            (self.daemon + " --foreground", command),
            ("KillMode=mixed", "KillMode=mixed\nTimeoutStartSec=3\nTimeoutStopSec=10")))

    def test_forking_unit_whose_start_times_out_fails_with_nothing_killed_by_systemd(self):
        unit = self.forking_never_ready("never-ready.service")
        began = time.monotonic()
        result = self.ctl("start", unit)
        took = time.monotonic() - began
        self.assertNotEqual(result.returncode, 0)
        state = self.show(unit, "ActiveState", "Result")
        journal = self.journal(unit)
        self.assertEqual((state["ActiveState"], state["Result"]), ("failed", "timeout"), journal)
        self.assertLess(took, 3 + 1 + 1, journal)
        for said in SYSTEMD_KILLS:
            self.assertNotIn(said, journal)
        self.assertIn("stopped before the command was ready", journal)
        wait_for(lambda: not [p for p in self.processes() if p[2] in ("procward", "sleep")],
                 what="nothing of the unit left")
        self.ctl("reset-failed", unit)

    def test_forking_unit_stopped_while_it_activates_ends_inactive(self):
        unit = self.forking_never_ready("activating.service")
        result = self.ctl("start", "--no-block", unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: [p for p in self.processes() if p[2] == "sleep"], what="the command")
        self.assertEqual(self.show(unit, "ActiveState")["ActiveState"], "activating")
        began = time.monotonic()
        result = self.ctl("stop", unit)
        took = time.monotonic() - began
        self.assertEqual(result.returncode, 0, result.stderr)
        journal = self.journal(unit)
        state = self.show(unit, "ActiveState", "Result")
        self.assertEqual((state["ActiveState"], state["Result"]), ("inactive", "success"), journal)
        self.assertLess(took, 3, journal)
        for said in SYSTEMD_KILLS:
            self.assertNotIn(said, journal)
        wait_for(lambda: not [p for p in self.processes() if p[2] in ("procward", "sleep")],
                 what="nothing of the unit left")

    def test_starts_that_fail_fail_the_unit_and_leave_nothing(self):
        # (unit, what its ExecStart is changed to do, what the journal says)
        cases = [
            ("mydaemon-forking.service", (("/usr/local/bin/mydaemon", "/usr/local/bin/no-such-daemon"),),
             "no-such-daemon: No such file or directory"),
            ("mydaemon-notify.service", (("--ready-timeout=60", "--ready-timeout=1"), ("--ready=notify", "--ready=fd:3")),
             "fd 3 closed before the command was ready"),
            ("mydaemon-notify.service", (("--ready-timeout=60", "--ready-timeout=1"), ("--ready=notify", "--ready=fd:9")),
             "the command was not ready within 1 s"),
        ]
        for number, (shipped, changes, said) in enumerate(cases):
            with self.subTest(shipped=shipped, said=said):
                # The replacements come before the daemon's path is filled in.
                unit = "failing-%d.service" % number
                with open(os.path.join(UNITS, shipped)) as f:
                    text = f.read()
                for old, new in changes:
                    text = text.replace(old, new)
                if "fd:9" in text:
                    # Keeps fd 9 open without a word: the deadline passes.
                    text = text.replace("/usr/local/bin/mydaemon --foreground",
                                        "/bin/sh -c 'exec sleep 1000'")
                elif "fd:3" in text:
                    text = text.replace("/usr/local/bin/mydaemon --foreground",
                                        "/bin/sh -c 'exec 3>&-; exec sleep 1000'")
                path = os.path.join(self.dir, unit)
                with open(path, "w") as f:
                    f.write(localised(text, self.daemon))
                self.assertEqual(sandbox("install-unit", path).returncode, 0)
                result = self.ctl("start", unit)
                self.assertNotEqual(result.returncode, 0)
                state = self.show(unit, "ActiveState", "Result")
                self.assertEqual((state["ActiveState"], state["Result"]), ("failed", "exit-code"), self.journal(unit))
                # The start process of a forking unit is a control process,
                # the others' the main one: the journal says which, and 8.
                wait_for(lambda: said in self.journal(unit), what="the line saying why in the journal")
                self.assertIn("process exited, code=exited, status=8/", self.journal(unit))
                wait_for(lambda: not [p for p in self.processes() if p[2] in ("procward", "sleep", "mydaemon")],
                         what="nothing of the unit left")
                self.ctl("reset-failed", unit)


if __name__ == "__main__":
    unittest.main()
